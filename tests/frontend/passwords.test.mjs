import test from 'node:test';
import assert from 'node:assert/strict';

import { bulletCount, cardPage, cardPageLeft, decisionText, rowDelay, siteOf, storageHint } from '../../src/js/settings/password-rules.js';
import { loadScript } from './load_script.mjs';

test('a site is its origin without the web schemes; other schemes and ports stay', () => {
  const cases = [
    ['https://mail.example.org', 'mail.example.org'],
    ['http://127.0.0.1:8080', '127.0.0.1:8080'],
    ['https://[::1]:8443', '[::1]:8443'],
    ['ftp://files.example', 'ftp://files.example'],
    ['https://a.example/https://b', 'a.example/https://b'],
    [undefined, ''],
  ];
  for (const [origin, site] of cases) assert.equal(siteOf(origin), site, String(origin));
});

test('the popup shows 6 to 16 bullets, never the password length beyond that', () => {
  const cases = [[0, 6], [1, 6], [6, 6], [7, 7], [16, 16], [17, 16], [512, 16], [undefined, 6], ['9', 6], [8.7, 8]];
  for (const [length, n] of cases) assert.equal(bulletCount(length), n, String(length));
});

test('rows enter 30 ms apart, the ones after the tenth together', () => {
  assert.deepEqual([0, 1, 9, 10, 11, 40].map(rowDelay), [0, 30, 270, 300, 300, 300]);
});

test('the storage hint names the Windows account only on Windows', () => {
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 QtWebEngine/6.4.2';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2';
  assert.match(storageHint(windows), /учётной записи Windows/);
  assert.match(storageHint(linux), /в файле, доступном лишь вашему пользователю/);
  assert.equal(storageHint(undefined), storageHint(linux));
});

test('a decision leaves the answer or the failure text for the toast', () => {
  const cases = [
    ['Пароль сохранён', 'Пароль сохранён'],
    ['', ''],
    [null, ''],
    [new Error('Не удалось зашифровать пароль'), 'Не удалось зашифровать пароль'],
    [{ message: 'x' }, 'x'],
  ];
  for (const [outcome, text] of cases) assert.equal(decisionText(outcome), text, String(outcome));
});

test('the save card goes when its page is left: another tab, its tab closed or a new load', () => {
  const list = (activeId, ...tabs) => ({ activeId, tabs: tabs.map(([id, loading]) => ({ id, loading })) });
  const shown = cardPage(list(3, [2, false], [3, false]));
  assert.deepEqual(shown, { id: 3, loading: false });
  const cases = [
    ['a title or favicon of the same page', list(3, [2, false], [3, false]), false],
    ['another tab loads', list(3, [2, true], [3, false]), false],
    ['its tab loads another page (back, a link)', list(3, [2, false], [3, true]), true],
    ['another tab is shown', list(2, [2, false], [3, false]), true],
    ['its tab closed', list(2, [2, false]), true],
    ['no tab at all', { tabs: [], activeId: null }, true],
  ];
  for (const [what, update, left] of cases) assert.equal(cardPageLeft(shown, update), left, what);
  // Opened while its page was still loading: the end of that load is the same page.
  const early = cardPage(list(3, [3, true]));
  assert.equal(cardPageLeft(early, list(3, [3, false])), false);
  assert.equal(cardPageLeft(early, list(3, [3, true])), false);
  assert.equal(cardPageLeft(null, list(2, [2, true])), false);
});

// A bare element: enough of the DOM for the card to build itself and be clicked.
class Elem {
  constructor(tag, cls = '', text = '') {
    this.tag = tag;
    this.className = cls;
    this.textContent = text;
    this.children = [];
    this.dataset = {};
    this.listeners = {};
    this.classList = { add: (c) => { this.className += ' ' + c; } };
  }
  append(...c) { this.children.push(...c); }
  replaceChildren(...c) { this.children = c; }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  *walk() { yield this; for (const c of this.children) if (c instanceof Elem) yield* c.walk(); }
}

async function drawCard(offer, dict) {
  const { drawPassword } = await import('../../src/js/settings/password-popup.js');
  const i18n = loadScript('js/shared/i18n.js', {
    fetch: async () => ({ ok: true, json: async () => dict }),
  }).vkI18n;
  await i18n.load('de');
  const card = new Elem('div', 'card');
  const calls = [];
  const toasts = [];
  let closed = 0;
  const state = { busy: false, closing: false };
  await drawPassword({
    card, state,
    invoke: async (cmd, args) => { calls.push([cmd, args]); return cmd === 'password_pending' ? offer : 'Пароль сохранён'; },
    emitToUi: async (event, text) => { toasts.push([event, text]); },
    close: () => { closed += 1; },
    el: (tag, cls, text) => new Elem(tag, cls, text),
    icon: (name) => new Elem('i', name),
    t: i18n.t, tc: i18n.tc,
  });
  const buttons = Object.fromEntries([...card.walk()].filter((e) => e.dataset.t).map((e) => [e.dataset.t, e]));
  return { card, calls, toasts, buttons, closed: () => closed };
}

test('the save-password card: its words for saving and updating, and the decision it sends', async () => {
  const dict = {
    'Обновить': 'Neu laden', 'password|Обновить': 'Aktualisieren', 'Сохранить': 'Speichern',
    'Нет': 'Nein', 'Никогда для этого сайта': 'Nie für diese Website', 'Пароль сохранён': 'Passwort gespeichert',
  };
  const cases = [
    [{ host: 'a.example', username: 'ann', length: 9, update: true }, 'Aktualisieren'],
    [{ host: 'a.example', username: 'ann', length: 9 }, 'Speichern'],
  ];
  for (const [offer, word] of cases) {
    const { card, calls, toasts, buttons, closed } = await drawCard(offer, dict);
    assert.deepEqual(Object.keys(buttons), ['never', 'dismiss', 'save']);
    assert.equal(buttons.save.textContent, word);
    assert.equal(buttons.never.textContent, 'Nie für diese Website');
    const user = [...card.walk()].find((e) => e.tag === 'input');
    assert.equal(user.value, 'ann');
    assert.equal([...card.walk()].find((e) => e.className.includes('pw-dots')).textContent, '•'.repeat(9));
    user.value = 'anna';
    await buttons.save.listeners.click();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls.at(-1), ['password_decide', { action: 'save', username: 'anna' }]);
    assert.deepEqual(toasts, [['ui:toast', 'Пароль сохранён']]);
    assert.equal(closed(), 1);
  }
  // Nothing pending any more: the card closes at once.
  const gone = await drawCard(null, dict);
  assert.equal(gone.closed(), 1);
  assert.deepEqual(gone.buttons, {});
});
