import test from 'node:test';
import assert from 'node:assert/strict';

import { FakeNode, loadScript, text } from './load_script.mjs';

const DE = {
  'Сохранить': 'Speichern',
  'Настройки': 'Einstellungen',
  'Подключено: {0}. Инструментов: {1}.': 'Verbunden: {0}. Werkzeuge: {1}.',
  'Ошибка: {0}': 'Fehler: {0}',
  'Не удалось подключиться': 'Verbindung fehlgeschlagen',
  '{1} из {0}': '{0} hat {1}',
  'Пустой': '',
  'Обновить': 'Neu laden',
  'password|Обновить': 'Aktualisieren',
  'Не удалось открыть {0}': '{0} konnte nicht geöffnet werden',
  'Не удалось проверить обновления: {0}': 'Suche nach Updates fehlgeschlagen: {0}',
  'Сервер {0} не найден': 'Server {0} wurde nicht gefunden',
  'Сервер отклонил соединение': 'Der Server hat die Verbindung abgelehnt',
  'Время ожидания истекло': 'Zeitüberschreitung',
  'Сервер закрыл соединение': 'Der Server hat die Verbindung geschlossen',
  'Не удалось установить защищённое соединение: {0}': 'Es konnte keine sichere Verbindung hergestellt werden: {0}',
};

function page(dicts = { de: DE }) {
  const fetched = [];
  const documentElement = new FakeNode('html');
  const document = { documentElement, body: new FakeNode('body'), title: '' };
  const ctx = loadScript('js/shared/i18n.js', {
    document,
    fetch: async (url) => {
      fetched.push(url);
      const code = url.replace('i18n/', '').replace('.json', '');
      if (!(code in dicts)) return { ok: false, json: async () => ({}) };
      return { ok: true, json: async () => dicts[code] };
    },
  });
  return { i18n: ctx.vkI18n, fetched, document };
}

test('t looks up exactly and fills placeholders', async () => {
  const { i18n, document } = page();
  assert.equal(i18n.t('Сохранить'), 'Сохранить'); // Russian until a language loads
  assert.equal(await i18n.load('de'), 'de');
  assert.equal(i18n.lang, 'de');
  assert.equal(document.documentElement.getAttribute('lang'), 'de');
  const cases = [
    [['Сохранить'], 'Speichern'],
    [['Сохранить '], 'Сохранить '], // exact lookup, no trimming
    [['Нет такого'], 'Нет такого'],
    [['Пустой'], 'Пустой'], // an empty translation is not used
    [['Подключено: {0}. Инструментов: {1}.', 'mcp.example', 12], 'Verbunden: mcp.example. Werkzeuge: 12.'],
    [['Подключено: {0}. Инструментов: {1}.', 'a'], 'Verbunden: a. Werkzeuge: {1}.'],
    [['{1} из {0}', 'A', 'B'], 'A hat B'],
  ];
  for (const [args, expected] of cases) assert.equal(i18n.t(...args), expected, args[0]);
});

test('tc takes the translation for its place, else the plain one', async () => {
  const { i18n } = page();
  assert.equal(i18n.tc('password', 'Обновить'), 'Обновить'); // Russian shows the source
  await i18n.load('de');
  const cases = [
    [['password', 'Обновить'], 'Aktualisieren'],
    [['toolbar', 'Обновить'], 'Neu laden'],
    [['password', 'Сохранить'], 'Speichern'],
    [['password', 'Нет такого'], 'Нет такого'],
  ];
  for (const [args, expected] of cases) assert.equal(i18n.tc(...args), expected, args.join('|'));
  assert.equal(i18n.t('password|Обновить'), 'Aktualisieren'); // the key is an ordinary entry
});

test('msg translates finished messages, composed ones through the placeholder patterns', async () => {
  const { i18n } = page();
  await i18n.load('de');
  const cases = [
    ['Сохранить', 'Speichern'],
    ['  Сохранить \n', '  Speichern \n'], // the surrounding blanks stay
    ['Ошибка: Не удалось подключиться', 'Fehler: Verbindung fehlgeschlagen'], // pieces recursively
    ['Ошибка: timeout', 'Fehler: timeout'],
    ['  Ошибка: x\ny  ', 'Fehler: x\ny'], // a piece may hold line feeds; outer blanks dropped
    ['Подключено: h. Инструментов: 3.', 'Verbunden: h. Werkzeuge: 3.'],
    ['B из A', 'A hat B'],
    ['unknown text', 'unknown text'],
    ['', ''],
  ];
  for (const [input, expected] of cases) assert.equal(i18n.msg(input), expected, input);
  assert.equal(i18n.msg(42), 42);
  assert.equal(i18n.msg(null), null);
});

test('the network layer\'s reasons are said in the interface language, the rest kept', async () => {
  const { i18n } = page();
  await i18n.load('de');
  const cases = [
    ['Не удалось открыть /home/a/Downloads', '/home/a/Downloads konnte nicht geöffnet werden'],
    ['Не удалось проверить обновления: https://u.example/latest.json: Host u.example not found',
      'Suche nach Updates fehlgeschlagen: https://u.example/latest.json: Server u.example wurde nicht gefunden'],
    ['Host h not found', 'Server h wurde nicht gefunden'],
    ['Ошибка: Connection refused', 'Fehler: Der Server hat die Verbindung abgelehnt'],
    ['http://127.0.0.1:9/v1: operation timed out', 'http://127.0.0.1:9/v1: Zeitüberschreitung'],
    ['Ошибка: Operation timed out', 'Fehler: Zeitüberschreitung'],
    ['Connection closed', 'Der Server hat die Verbindung geschlossen'],
    ['SSL handshake failed: self-signed certificate',
      'Es konnte keine sichere Verbindung hergestellt werden: self-signed certificate'],
    // only at the end, where the network layer puts it
    ['Connection refused twice over', 'Connection refused twice over'],
  ];
  for (const [input, expected] of cases) assert.equal(i18n.msg(input), expected, input);
  // Russian is the source texts themselves, the network layer's words included.
  await i18n.load('ru');
  assert.equal(i18n.msg('Ошибка: Host h not found'), 'Ошибка: Сервер h не найден');
  assert.equal(i18n.msg('Ошибка: Не удалось подключиться'), 'Ошибка: Не удалось подключиться');
});

test('Russian and unknown codes return the source', async () => {
  const { i18n, fetched, document } = page();
  assert.equal(await i18n.load('xx'), 'ru');
  assert.equal(document.documentElement.getAttribute('lang'), 'ru');
  assert.equal(i18n.t('Сохранить'), 'Сохранить');
  assert.equal(i18n.msg('Ошибка: Не удалось подключиться'), 'Ошибка: Не удалось подключиться');
  assert.deepEqual(fetched, []);
});

test('a dictionary is fetched once, a failed one too', async () => {
  const { i18n, fetched } = page({ de: DE });
  assert.deepEqual({ ...(await i18n.fetchDict("de")) }, DE);
  await i18n.fetchDict('de');
  await i18n.load('de');
  assert.equal(await i18n.load('fr'), 'fr'); // cannot be fetched: stays Russian text
  assert.equal(i18n.t('Сохранить'), 'Сохранить');
  await i18n.load('fr');
  assert.deepEqual(fetched, ['i18n/de.json', 'i18n/fr.json']);
  // fetchDict does not switch the language.
  await i18n.load('ru');
  await i18n.fetchDict('de');
  assert.equal(i18n.lang, 'ru');
});

test('apply translates markup from the Russian each time', async () => {
  const { i18n, document } = page({ de: DE, en: { 'Сохранить': 'Save', 'Настройки': 'Settings' } });
  const label = text('  Сохранить  ');
  const latin = text('Velok');
  const skipped = text('Настройки');
  const scripted = text('Настройки');
  const button = new FakeNode('button', [label], { title: 'Настройки', 'aria-label': 'Latin' });
  const body = document.body;
  body.childNodes = [
    button,
    latin,
    new FakeNode('div', [skipped], { 'data-no-i18n': '' }),
    new FakeNode('script', [scripted]),
  ];
  document.title = 'Настройки';
  await i18n.load('de');
  i18n.apply();
  assert.equal(label.nodeValue, '  Speichern  ');
  assert.equal(button.getAttribute('title'), 'Einstellungen');
  assert.equal(button.getAttribute('aria-label'), 'Latin');
  assert.equal(document.title, 'Einstellungen');
  await i18n.load('en');
  i18n.apply();
  assert.equal(label.nodeValue, '  Save  ');
  assert.equal(button.getAttribute('title'), 'Settings');
  assert.equal(document.title, 'Settings');
  assert.equal(latin.nodeValue, 'Velok');
  assert.equal(skipped.nodeValue, 'Настройки');
  assert.equal(scripted.nodeValue, 'Настройки');
  await i18n.load('ru');
  i18n.apply();
  assert.equal(label.nodeValue, '  Сохранить  ');
  assert.equal(document.title, 'Настройки');
});

test('the fourteen languages in order', () => {
  const { i18n } = page();
  assert.deepEqual(
    Array.from(i18n.LANGUAGES, (l) => l.code),
    ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'uk', 'tr', 'kk', 'zh', 'ja', 'ko'],
  );
});
