import test from 'node:test';
import assert from 'node:assert/strict';

import { isUnbound, pageToast, setupTranslate } from '../../src/js/address/translate.js';
import { languageNamer } from '../../src/js/shared/language-name.js';

const t = (text, ...values) => `[${text.replace(/\{(\d)\}/g, (m, n) => values[n])}]`;

function button() {
  const handlers = {};
  const classes = new Set();
  return {
    handlers,
    classes,
    addEventListener: (name, fn) => { handlers[name] = fn; },
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) },
  };
}

// A page with both buttons whose native side answers as `answers` says.
function page(answers) {
  const buttons = { '#translate': button(), '#voice': button() };
  const seen = { toasts: [], popups: [], opened: [], commands: {}, calls: [] };
  const call = (name) => () => {
    seen.calls.push(name);
    const a = answers[name];
    return a instanceof Error ? Promise.reject(a) : typeof a === 'function' ? a() : Promise.resolve(a);
  };
  const ui = {
    $: (sel) => buttons[sel],
    t,
    msg: (text) => `<${text}>`,
    toast: (text) => seen.toasts.push(text),
    popup: { kind: '' },
    openPopup: async (kind, anchor, options) => {
      seen.popups.push(kind);
      seen.opened.push({ kind, anchor, options });
    },
    onCommand: (id, fn) => { seen.commands[id] = fn; },
    state: { languages: [{ code: 'en', name: 'Английский' }] },
    zarn: {
      translate: call('translate_selection'),
      translatePage: call('translate_page'),
      voice: { state: call('voice_state') },
    },
  };
  return { ui, buttons, seen, api: setupTranslate(ui) };
}

test('only the bridge\'s answer for a command without a body counts as not built', () => {
  assert.equal(isUnbound(new Error('Command translate_selection not found')), true);
  assert.equal(isUnbound('Command voice_state not found'), true);
  assert.equal(isUnbound(new Error('Command translate_selection not found in cache')), false);
  assert.equal(isUnbound(new Error('Сервис перевода не ответил')), false);
  assert.equal(isUnbound(undefined), false);
});

test('the page toast names the target language, or says the original is back', () => {
  const langs = [{ code: 'de', name: 'Немецкий' }];
  assert.equal(pageToast({ restored: true, target: 'de' }, langs, t), '[Показан оригинал страницы]');
  assert.equal(pageToast({ restored: false, target: 'de' }, langs, t), '[Страница переведена: Немецкий]');
  assert.equal(pageToast({ target: 'xx' }, langs, t), '[Страница переведена: xx]');
  assert.equal(pageToast({ target: 'de' }, undefined, t), '[Страница переведена: de]');
  // Batches the service failed and texts too long to send are not passed off as a whole
  // translation; the service's failures are named first.
  const partly = [
    [{ failedBatches: 2 }, '[Страница переведена не полностью (Немецкий): часть текста сервис не перевёл]'],
    [{ longTexts: 3 }, '[Страница переведена не полностью (Немецкий): абзацы длиннее 2000 знаков не переводятся]'],
    [{ failedBatches: 1, longTexts: 3 }, '[Страница переведена не полностью (Немецкий): часть текста сервис не перевёл]'],
    [{ failedBatches: 0, longTexts: 0 }, '[Страница переведена: Немецкий]'],
    // A page already in the target language was not translated at all.
    [{ sameLanguage: true, strings: 0 }, '[Страница уже на этом языке: Немецкий]'],
  ];
  for (const [extra, want] of partly) {
    assert.equal(pageToast({ restored: false, target: 'de', ...extra }, langs, t), want, JSON.stringify(extra));
  }
});

test('without the translation engine each button says so instead of doing nothing', async () => {
  const { buttons, seen } = page({
    translate_selection: new Error('Command translate_selection not found'),
    voice_state: new Error('Command voice_state not found'),
  });
  await buttons['#translate'].handlers.click();
  await buttons['#voice'].handlers.click();
  assert.deepEqual(seen.toasts, ['[Перевод страниц в этой сборке недоступен]',
    '[Синхронный перевод в этой сборке недоступен]']);
  assert.deepEqual(seen.popups, []);
  assert.deepEqual(Object.keys(seen.commands).sort(), ['translate', 'translate-page']);
});

test('a selection opens the card, no selection translates the page, other failures show their message', async () => {
  const withText = page({ translate_selection: { text: 'Hallo' }, voice_state: {} });
  await withText.buttons['#translate'].handlers.click();
  await withText.buttons['#voice'].handlers.click();
  assert.deepEqual(withText.seen.popups, ['translate', 'voice']);
  assert.deepEqual(withText.seen.toasts, []);

  const whole = page({ translate_selection: { text: '' }, translate_page: { restored: false, target: 'en' } });
  await whole.buttons['#translate'].handlers.click();
  assert.deepEqual(whole.seen.toasts, ['[Страница переведена: Английский]']);
  assert.equal(whole.buttons['#translate'].classes.has('busy'), false);

  const failing = page({ translate_selection: { text: '' }, translate_page: new Error('Сервис перевода не ответил') });
  await failing.seen.commands['translate-page']();
  assert.deepEqual(failing.seen.toasts, ['<Сервис перевода не ответил>']);
});

test('a second page translation while one runs starts nothing, and the button says it works meanwhile', async () => {
  let release;
  let calls = 0;
  const { api, seen, buttons } = page({
    translate_page: () => { calls += 1; return new Promise((r) => { release = r; }); },
  });
  const button = buttons['#translate'];
  button.title = 'Перевод страницы';
  const first = api.translatePage();
  await api.translatePage();
  assert.equal(calls, 1);
  assert.equal(button.title, '[Перевожу страницу…]');
  assert.ok(button.classes.has('busy'));
  release({ restored: true });
  await first;
  assert.deepEqual(seen.toasts, ['[Показан оригинал страницы]']);
  assert.equal(button.title, 'Перевод страницы');
  assert.ok(!button.classes.has('busy'));
});

test('the page toast names the language in the interface language', () => {
  const langs = [{ code: 'de', name: 'Немецкий' }];
  const english = languageNamer('en');
  assert.equal(pageToast({ restored: false, target: 'de' }, langs, t, english), '[Страница переведена: German]');
  assert.equal(pageToast({ target: 'de', failedBatches: 1 }, langs, t, english),
    '[Страница переведена не полностью (German): часть текста сервис не перевёл]');
  // A code the list lacks stays the code; in Russian the list's own name is kept.
  assert.equal(pageToast({ target: 'xx' }, langs, t, english), '[Страница переведена: xx]');
  assert.equal(pageToast({ target: 'de' }, langs, t, languageNamer('ru')), '[Страница переведена: Немецкий]');
});

test('only the button closes an open card; the menu, the shortcut and the context menu show the selection again', async () => {
  const open = page({ translate_selection: { text: 'Hallo' } });
  open.ui.popup.kind = 'translate';
  const button = open.buttons['#translate'];
  // The button's click goes to the popups' click rules (which close it) without reading anything.
  await button.handlers.click();
  assert.deepEqual(open.seen.calls, []);
  assert.deepEqual(open.seen.opened, [{ kind: 'translate', anchor: button, options: undefined }]);

  // The command (native menu, Ctrl+Shift+Y, the tab's context menu) reads the selection again and
  // opens the card afresh in place of the open one.
  await open.seen.commands.translate('translate');
  assert.deepEqual(open.seen.calls, ['translate_selection']);
  assert.deepEqual(open.seen.opened[1], { kind: 'translate', anchor: button, options: { toggle: false } });

  // With nothing selected the command translates the page, card or no card.
  const empty = page({ translate_selection: { text: '' }, translate_page: { restored: false, target: 'en' } });
  empty.ui.popup.kind = 'translate';
  await empty.seen.commands.translate('translate');
  assert.deepEqual(empty.seen.calls, ['translate_selection', 'translate_page']);
  assert.deepEqual(empty.seen.popups, []);
  assert.deepEqual(empty.seen.toasts, ['[Страница переведена: Английский]']);

  // With another popup open the button reads the selection and opens the card by the click rules.
  const other = page({ translate_selection: { text: 'Hallo' } });
  other.ui.popup.kind = 'voice';
  await other.buttons['#translate'].handlers.click();
  assert.deepEqual(other.seen.calls, ['translate_selection']);
  assert.deepEqual(other.seen.opened, [{ kind: 'translate', anchor: other.buttons['#translate'], options: undefined }]);
});
