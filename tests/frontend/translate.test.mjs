import test from 'node:test';
import assert from 'node:assert/strict';

import { isUnbound, pageToast, setupTranslate } from '../../src/js/address/translate.js';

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
  const seen = { toasts: [], popups: [], commands: {} };
  const call = (name) => () => {
    const a = answers[name];
    return a instanceof Error ? Promise.reject(a) : typeof a === 'function' ? a() : Promise.resolve(a);
  };
  const ui = {
    $: (sel) => buttons[sel],
    t,
    msg: (text) => `<${text}>`,
    toast: (text) => seen.toasts.push(text),
    popup: { kind: '' },
    openPopup: async (kind) => seen.popups.push(kind),
    onCommand: (id, fn) => { seen.commands[id] = fn; },
    state: { voice: { languages: [{ code: 'en', name: 'Английский' }] } },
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

test('a second page translation while one runs starts nothing', async () => {
  let release;
  let calls = 0;
  const { api, seen } = page({
    translate_page: () => { calls += 1; return new Promise((r) => { release = r; }); },
  });
  const first = api.translatePage();
  await api.translatePage();
  assert.equal(calls, 1);
  release({ restored: true });
  await first;
  assert.deepEqual(seen.toasts, ['[Показан оригинал страницы]']);
});
