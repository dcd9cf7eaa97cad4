import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { root } from './load_script.mjs';
import { collectSourceTexts, contextTexts, nativeMessages, nativeTexts, nativeSources, pageTexts, scriptLiterals } from './source_texts.mjs';

const CODES = ['en', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'uk', 'tr', 'kk', 'zh', 'ja', 'ko'];
const CYRILLIC_LANGUAGES = new Set(['uk', 'kk']);
const CYRILLIC = /[А-Яа-яЁё]/;

function dictionaryText(code) {
  return fs.readFileSync(path.join(root, 'src', 'i18n', code + '.json'), 'utf8');
}

function placeholders(text) {
  return [...new Set(text.match(/\{[0-3]\}/g) || [])].sort().join(',');
}

test('the collector finds literals, markup and native calls', () => {
  assert.deepEqual(
    scriptLiterals(`t("Сохранить"); // "в комментарии"\nconst a = 'Отмена'; /* 'нет' */ x(\`Текст \${t('вопрос')}\`);\n` +
      `const w = ['ии']; // i18n-skip\ny("a\\"б\\n", 'it\\'s "д"')`),
    ['Сохранить', 'Отмена', 'вопрос', 'a"б\n', 'it\'s "д"'],
  );
  assert.deepEqual(
    pageTexts('<title>Настройки</title><b>\n  Да &amp; нет </b><i title="Подсказка">x</i><script>"Скрипт"</script>'),
    ['Настройки', 'Да & нет', 'x', 'Подсказка', 'Настройки'],
  );
  assert.deepEqual(
    nativeTexts('localize(state, QStringLiteral("Новая вкладка")); localize(app, "Закрыть \\"всё\\"")\n' +
      'item(source_text("Масштаб \\u2212"), "zoom-out"); { source_text( "Файл"), x("Нет") }'),
    ['Новая вкладка', 'Закрыть "всё"', 'Масштаб \u2212', 'Файл'],
  );
  assert.deepEqual(
    contextTexts(`tc('password', 'Обновить'); x.tc("menu", "Файл \\"1\\""); tc(ctx, 'Нет'); tc('a b', 'Да')`),
    ['password|Обновить', 'menu|Файл \\"1\\"'],
  );
});

test('every source text has a translation in every dictionary', () => {
  const texts = collectSourceTexts();
  const report = [];
  for (const code of CODES) {
    const dict = JSON.parse(dictionaryText(code));
    const missing = [...texts.keys()].filter((s) => typeof dict[s] !== 'string' || !dict[s]);
    if (missing.length) {
      report.push(`src/i18n/${code}.json lacks ${missing.length}:\n` +
        missing.map((s) => `  ${JSON.stringify(s)}  (${[...texts.get(s)].join(', ')})`).join('\n'));
    }
  }
  assert.equal(report.length, 0, 'Texts without a translation:\n' + report.join('\n'));
});

// What the front-end's message lookup finds: the trimmed text, or a source text whose
// placeholders match it.
function finder(dict) {
  const patterns = [];
  for (const source of Object.keys(dict)) {
    if (!/\{[0-3]\}/.test(source)) continue;
    const re = source.split(/\{[0-3]\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('([\\s\\S]*?)');
    patterns.push(new RegExp('^' + re + '$'));
  }
  return (text) => Object.hasOwn(dict, text.trim()) || patterns.some((p) => p.test(text.trim()));
}

test('the native collector follows the values put into a message', () => {
  const found = (code) => nativeMessages(code).map((m) => m.sample ?? m.text);
  assert.deepEqual(found('fail("Хранилище: " + std::to_string(status));'), ['Хранилище: X']);
  assert.deepEqual(found('return "Обновлён: " + *a + " → " + b; x = "Да";'), ['Обновлён: X → X', 'Да']);
  assert.deepEqual(found('return "Velok App " + version + " установлен";'), ['Velok App X установлен']);
  assert.deepEqual(found('e = QStringLiteral("Сервис ответил ") + QString::number(s) + QStringLiteral(": ") + d;'),
    ['Сервис ответил X: X']);
  assert.deepEqual(found('t = fill("{} изменил(а) файл {}", { a, quoted("f") });'), ['«X» изменил(а) файл «X»']);
  assert.deepEqual(found('k = "Ключи: на этом " // c\n  "устройстве";\na = "ии"; // i18n-skip'), ['Ключи: на этом устройстве']);
  assert.deepEqual(found('k = source_text("Мессенджер: {0}"); s = R"(он "сказал")"; c = \'"\';'), ['Мессенджер: {0}']);
});

test('every native message is found by the message lookup of every dictionary', () => {
  const messages = nativeSources().flatMap(({ file, code }) => nativeMessages(code).map((m) => ({ ...m, file })));
  const report = [];
  for (const code of CODES) {
    const dict = JSON.parse(dictionaryText(code));
    const found = finder(dict);
    // A prefix kept in a constant gets its value where it is used.
    const missing = messages.filter(({ text, sample }) => (sample === null
      ? !(typeof dict[text] === 'string' && dict[text])
      : !found(sample) && !(/[:\s]$/.test(sample) && found(sample + 'X'))));
    if (missing.length) {
      report.push(`src/i18n/${code}.json lacks ${missing.length}:\n` +
        missing.map((m) => `  ${JSON.stringify(m.sample ?? m.text)}  (${m.file})`).join('\n'));
    }
  }
  assert.equal(report.length, 0, 'Native messages without a translation:\n' + report.join('\n'));
});

test('dictionaries agree with each other and are real translations', () => {
  const first = Object.keys(JSON.parse(dictionaryText(CODES[0])));
  for (const code of CODES) {
    const text = dictionaryText(code);
    const dict = JSON.parse(text);
    assert.equal(text, JSON.stringify(dict, null, 1) + '\n', `${code}.json: one member a line, indent of one blank, final line feed`);
    assert.deepEqual(Object.keys(dict), first, `${code}.json has the texts of en.json in its order`);
    let same = 0;
    for (const [source, translation] of Object.entries(dict)) {
      assert.ok(translation, `${code}: empty translation of ${JSON.stringify(source)}`);
      assert.equal(placeholders(translation), placeholders(source), `${code}: placeholders of ${JSON.stringify(source)}`);
      if (!CYRILLIC_LANGUAGES.has(code)) {
        assert.ok(!CYRILLIC.test(translation), `${code}: Russian left in ${JSON.stringify(translation)}`);
      }
      if (translation === source) same += 1;
    }
    // Ukrainian and Kazakh share some words with Russian (Тема, Модель, Назад).
    const allowed = CYRILLIC_LANGUAGES.has(code) ? 0.15 : 0.05;
    assert.ok(same <= first.length * allowed, `${code}: ${same} texts are the Russian source unchanged`);
  }
});
