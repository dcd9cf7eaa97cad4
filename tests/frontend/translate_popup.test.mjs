// The translate card against a stand-in native side: it starts from the kept pair (Russian when
// the target is empty), names the detected language and then lets the languages swap, shows only
// the answer to the latest request, and a failure's message in place of the translation.
import test from 'node:test';
import assert from 'node:assert/strict';

import { installDom } from './fake_dom.mjs';

installDom();
globalThis.window ??= globalThis;
const { drawTranslate } = await import('../../src/js/speech/translate-popup.js');

const t = (text, ...values) => text.replace(/\{(\d)\}/g, (m, n) => String(values[n]));
const LANGUAGES = [{ code: 'ru', name: 'Русский' }, { code: 'en', name: 'Английский' }, { code: 'de', name: 'Немецкий' }, { code: 'fr', name: 'Французский' }];
const settle = () => new Promise((r) => setTimeout(r, 0));

// The card with a payload and a translate_text that answers when the test says so.
function card(payload) {
  const requests = [];
  const invoke = (cmd, args) => {
    if (cmd === 'translate_payload') return Promise.resolve({ languages: LANGUAGES, ...payload });
    return new Promise((resolve, reject) => requests.push({ args, resolve, reject }));
  };
  const root = document.createElement('div');
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const drawn = drawTranslate({ card: root, invoke, el, icon: () => el('span', 'icon'), t, msg: (e) => `msg:${e?.message ?? e}`, reportReady: () => {} });
  const q = (sel) => root.querySelector(sel);
  const pick = async (which, code) => {
    q(`[data-t="translate:${which}"]`).click();
    root.querySelectorAll('.lang-opt').find((b) => b.dataset.code === code).click();
    await settle();
  };
  return { root, drawn, requests, q, pick };
}

test('an empty target starts in Russian; a detected language names the source and enables the swap', async () => {
  const c = card({ text: 'Good morning', source: '', target: '' });
  await settle();
  assert.equal(c.q('.selected').textContent, 'Good morning');
  assert.deepEqual(c.requests[0].args, { text: 'Good morning', source: null, target: 'ru' });
  assert.equal(c.q('.output').textContent, 'Перевожу…');
  assert.equal(c.q('[data-t="translate:source"]').textContent, 'Определить язык');
  assert.equal(c.q('.swap').disabled, true);

  c.requests[0].resolve({ translated: 'Доброе утро', detected: 'en', source: null, target: 'ru' });
  await c.drawn;
  assert.equal(c.q('.output').textContent, 'Доброе утро');
  assert.equal(c.q('[data-t="translate:source"]').textContent, 'Английский (определён)');
  assert.equal(c.q('.info').textContent, 'Исходный язык: Английский');
  assert.equal(c.q('.swap').disabled, false);

  // Swapped: the target becomes the source, the detected language the target.
  c.q('.swap').click();
  assert.deepEqual(c.requests[1].args, { text: 'Good morning', source: 'ru', target: 'en' });
  assert.equal(c.q('[data-t="translate:source"]').textContent, 'Русский');
  assert.equal(c.q('[data-t="translate:target"]').textContent, 'Английский');
});

test('two quick changes of the target show only the second answer', async () => {
  const c = card({ text: 'Hallo', source: 'de', target: 'ru' });
  await settle();
  c.requests[0].resolve({ translated: 'Привет', detected: null, source: 'de', target: 'ru' });
  await c.drawn;
  await c.pick('target', 'en');
  await c.pick('target', 'fr');
  assert.deepEqual(c.requests.slice(1).map((r) => r.args.target), ['en', 'fr']);
  c.requests[2].resolve({ translated: 'Bonjour', detected: null, source: 'de', target: 'fr' });
  await settle();
  c.requests[1].resolve({ translated: 'Hello', detected: null, source: 'de', target: 'en' });
  await settle();
  assert.equal(c.q('.output').textContent, 'Bonjour');
  // A source that was chosen, not detected, adds no line.
  assert.equal(c.q('.info').textContent, '');
});

test('a failed translation shows its message in place of the text', async () => {
  const c = card({ text: 'Hallo', source: '', target: 'ru' });
  await settle();
  c.requests[0].reject(new Error('Сервис перевода недоступен: timeout'));
  await c.drawn;
  assert.equal(c.q('.output').textContent, 'msg:Сервис перевода недоступен: timeout');
  assert.ok(!c.q('.output').classList.contains('busy'));
});
