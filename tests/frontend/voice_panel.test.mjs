// The quick voice panel and the headphones button against a stand-in native side: the status
// line for every session status and page state, the button's look, a mode the computer may not
// manage asked about before it is saved, the offer to translate locally when the network is
// gone, the missing models downloaded one after another before the start, a cancel or failure
// that ends that chain, and a download's progress that repaints only its own row.
import test from 'node:test';
import assert from 'node:assert/strict';

import { installDom, FakeElement } from './fake_dom.mjs';
import { voiceNative } from './voice_native.mjs';

installDom();
const { statusLine, voicePanel } = await import('../../src/js/speech/voice-panel.js');
const { voiceButtonLook, setupVoiceButton } = await import('../../src/js/speech/voice-button.js');

// Marks what went through the dictionary.
const t = (text, ...values) => `[${text.replace(/\{(\d)\}/g, (m, n) => String(values[n]))}]`;
const msg = (e) => String(e?.message ?? e);
const settle = () => new Promise((r) => setTimeout(r, 0));

test('the status line follows the session, then the page state', () => {
  const running = { session: { tab: 1, status: 'running' } };
  const cases = [
    ['no session', null, null, '', false, 'off', '[Выключен]'],
    ['no session after a failure', { session: null }, null, 'Сервис недоступен', false, 'error', 'Сервис недоступен'],
    ['loading', { session: { tab: 1, status: 'loading' } }, 'capturing', '', false, 'loading', '[Загружаю модели…]'],
    ['engine error, no message', { session: { tab: 1, status: 'error' } }, null, '', false, 'error', '[Ошибка]'],
    ['engine error with its message', { session: { tab: 1, status: 'error' } }, null, 'Движок упал', false, 'error', 'Движок упал'],
    ['running, no page report yet', running, null, '', false, 'running', '[Слушаю и перевожу]'],
    ['running, a word the script never says', running, 'weird', '', false, 'running', '[Слушаю и перевожу]'],
    ['running, an inherited name', running, 'constructor', '', false, 'running', '[Слушаю и перевожу]'],
    ['running, another', running, '__proto__', '', false, 'running', '[Слушаю и перевожу]'],
    ['running in another tab', running, 'paused', '', true, 'running', '[Воспроизведение на паузе] [(в другой вкладке)]'],
    ['a running session hides an old failure', running, 'silent', 'old', false, 'running', '[Звука не слышно]'],
    ['no sound to take', running, 'nomedia', '', false, 'running', '[Включите видео или звук на странице]'],
    ['no way to take it', running, 'unsupported', '', false, 'running', '[Страница не поддерживает перехват звука]'],
  ];
  for (const [name, voice, page, error, other, look, text] of cases) {
    assert.deepEqual(statusLine(voice, page, error, t, other), { look, text }, name);
  }
});

test('the headphones button: off, busy in another tab, on with the loading and error looks', () => {
  const cases = [
    ['no session', null, 1, [], 'Синхронный перевод звука вкладки (Ctrl+Shift+U)'],
    ['another tab', { tab: 2, status: 'running' }, 1, [], 'Синхронный перевод идёт в другой вкладке'],
    ['no active tab', { tab: 2, status: 'running' }, null, [], 'Синхронный перевод идёт в другой вкладке'],
    ['another tab, loading', { tab: 2, status: 'loading' }, 1, [], 'Синхронный перевод идёт в другой вкладке'],
    ['running here', { tab: 1, status: 'running' }, 1, ['on'], 'Синхронный перевод включён'],
    ['loading here', { tab: 1, status: 'loading' }, 1, ['on', 'loading'], 'Синхронный перевод включён'],
    ['failed here', { tab: 1, status: 'error' }, 1, ['on', 'error'], 'Синхронный перевод включён'],
  ];
  for (const [name, session, active, cls, title] of cases) {
    assert.deepEqual(voiceButtonLook(session, active), { cls, title }, name);
  }
});

test('the button takes each session report as it comes, dropping the looks of the last one', async () => {
  const voice = new FakeElement('button');
  const noise = new FakeElement('button');
  let onSession;
  const ui = {
    $: (sel) => ({ '#voice': voice, '#noise': noise })[sel],
    t,
    redraw: {},
    state: { activeId: 1, micActive: false, noise: true },
    onCommand: () => {},
    zarn: {
      voice: { onSession: (fn) => { onSession = fn; }, state: () => Promise.resolve({ session: { tab: 1, status: 'loading' } }) },
      settings: { update: async () => null },
    },
  };
  setupVoiceButton(ui);
  await settle();
  assert.deepEqual(voice.classes().sort(), ['loading', 'on']);
  onSession({ session: { tab: 1, status: 'error' } });
  assert.deepEqual(voice.classes().sort(), ['error', 'on']);
  onSession({ session: { tab: 1, status: 'running' } });
  assert.deepEqual(voice.classes(), ['on']);
  assert.equal(voice.title, '[Синхронный перевод включён]');
  // The active tab changes: the same session is now elsewhere.
  ui.state.activeId = 2;
  ui.redraw.voice();
  assert.deepEqual(voice.classes(), []);
  assert.equal(voice.title, '[Синхронный перевод идёт в другой вкладке]');
  onSession({ session: null });
  assert.equal(voice.title, '[Синхронный перевод звука вкладки (Ctrl+Shift+U)]');
});

function voiceState(extra = {}) {
  return {
    settings: { source: 'auto', target: 'ru', translator: 'cloud', mode: 'fast', duck: 0.8, speak: false },
    resolved: { asr: 'base', mt: 'nllb-600m' },
    languages: [{ code: 'en', name: 'Английский' }, { code: 'ru', name: 'Русский' }],
    modes: [
      { id: 'fast', name: 'Быстрый', note: '', ramGb: 4, cores: 2, fits: true },
      { id: 'ultra', name: 'Максимальный', note: '', ramGb: 32, cores: 16, fits: false },
    ],
    system: { ramGb: 8, cores: 4 },
    mt: [{ id: 'nllb-600m', name: 'NLLB 600M' }],
    missing: [],
    session: null,
    available: true,
    engine: true,
    ...extra,
  };
}

// The panel with a native side that answers as `answers` says (see voiceNative).
function open(state, answers = {}, activeTab) {
  const { calls, invoke, listen, emit } = voiceNative(state, answers);
  const p = voicePanel({ invoke, listen, t, msg, langName: (code, name) => name, activeTab });
  const q = (sel) => p.root.querySelector(sel);
  return {
    ...p,
    calls,
    q,
    emit,
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    status: () => q('[data-t="voice:status"]'),
  };
}

test('a mode the computer may not manage is saved only after the user agrees', async () => {
  const state = { current: voiceState() };
  const p = open(state);
  await p.refresh();
  const pick = (id) => {
    const sel = p.q('[data-t="voice:mode"]');
    sel.value = id;
    sel.fire('change');
  };
  pick('ultra');
  assert.deepEqual(p.sent('settings_update'), []);
  const ask = p.q('[data-t="voice:ask"]');
  assert.equal(ask.children[0].textContent,
    '[Вашему компьютеру может не хватить мощности: нужно 32 ГБ памяти и 16 ядер, у вас 8 ГБ и 4.] [Включить режим «[Максимальный]» всё равно?]');
  // "Отмена" drops the question and saves nothing.
  ask.children[1].click();
  assert.equal(p.q('[data-t="voice:ask"]'), null);
  assert.deepEqual(p.sent('settings_update'), []);

  pick('ultra');
  p.q('[data-t="voice:yes"]').click();
  await settle();
  assert.deepEqual(p.sent('settings_update'), [{ patch: { voice: { mode: 'ultra' } } }]);
  assert.equal(p.q('[data-t="voice:ask"]'), null);

  // A mode that fits is saved at once.
  pick('fast');
  await settle();
  assert.deepEqual(p.sent('settings_update').at(-1), { patch: { voice: { mode: 'fast' } } });
});

const MISSING = [
  { kind: 'asr', id: 'base', name: 'Whisper base', mb: 160 },
  { kind: 'mt', id: 'nllb-600m', name: 'NLLB 600M', mb: 1200 },
];

test('without the network the panel offers local translation and starts with it', async () => {
  const state = { current: voiceState() };
  // The local start still lacks the translation model: it is fetched, and the start after it
  // stays local.
  const answers = [{ offline: true }, { ok: false, missing: [MISSING[1]] }, { ok: true, tab: 1 }];
  const p = open(state, { voice_start: () => Promise.resolve(answers.shift()), voice_download: null });
  await p.refresh();
  p.q('[data-t="voice:start"]').click();
  await settle();
  assert.deepEqual(p.sent('voice_start'), [{ tab: null, local: false }]);
  assert.equal(p.q('[data-t="voice:ask"]').children[0].textContent,
    '[Сети нет, облачный перевод недоступен. Использовать локальный перевод (NLLB 600M)?]');
  assert.equal(p.q('[data-t="voice:yes"]').textContent, '[Перевести локально]');
  p.q('[data-t="voice:yes"]').click();
  await settle();
  await settle();
  assert.deepEqual(p.sent('voice_download'), [{ kind: 'mt', id: 'nllb-600m' }]);
  assert.deepEqual(p.sent('voice_start'),
    [{ tab: null, local: false }, { tab: null, local: true }, { tab: null, local: true }]);
  assert.equal(p.q('[data-t="voice:ask"]'), null);
});

test('an engine that cannot translate on the computer: the local choice is shut with its reason', async () => {
  const why = 'cannot open /opt/velok/velok-voice-mt.so: libctranslate2.so.4: cannot open shared object file';
  const state = { current: voiceState({ localTranslation: false, localTranslationError: why }) };
  const p = open(state, { voice_start: () => Promise.resolve({ offline: true }) });
  await p.refresh();
  const local = p.q('[data-t="translator:local"]');
  const reason = `[Перевод на компьютере недоступен: ${why}]`;
  assert.equal(local.disabled, true);
  assert.equal(local.getAttribute('title'), reason);
  assert.equal(p.q('[data-t="voice:no-local"]').textContent, reason);
  assert.equal(p.q('[data-t="translator:cloud"]').disabled, false);
  // Without the network nothing offers a local start: the panel says why and asks nothing.
  p.q('[data-t="voice:start"]').click();
  await settle();
  await settle();
  assert.deepEqual(p.sent('voice_start'), [{ tab: null, local: false }]);
  assert.equal(p.q('[data-t="voice:ask"]'), null);
  assert.equal(p.status().textContent,
    '[Сети нет, облачный перевод недоступен, а перевод на компьютере эта сборка не умеет]');

  // An engine that can: the choice is open and the offline start asks.
  state.current = voiceState({ localTranslation: true, localTranslationError: null });
  await p.refresh();
  assert.equal(p.q('[data-t="translator:local"]').disabled, false);
  assert.equal(p.q('[data-t="voice:no-local"]'), null);
});

// A voice_download whose every call waits until the test settles it.
function downloads() {
  const pending = [];
  const answer = (args) => new Promise((resolve, reject) => pending.push({ args, resolve, reject }));
  return { pending, answer };
}

test('a start that lacks models downloads them one after another, then starts again', async () => {
  const state = { current: voiceState() };
  const d = downloads();
  let starts = 0;
  const p = open(state, {
    voice_start: () => Promise.resolve(++starts === 1 ? { ok: false, missing: MISSING } : { ok: true, tab: 1 }),
    voice_download: d.answer,
  });
  await p.refresh();
  p.q('[data-t="voice:start"]').click();
  await settle();
  // One at a time, in the list's order; the panel offers to cancel meanwhile.
  assert.deepEqual(d.pending.map((x) => x.args), [{ kind: 'asr', id: 'base' }]);
  assert.ok(p.q('[data-t="voice:cancel"]'));
  assert.equal(p.q('[data-t="voice:start"]').disabled, true);
  d.pending[0].resolve(null);
  await settle();
  assert.deepEqual(d.pending.map((x) => x.args), [{ kind: 'asr', id: 'base' }, { kind: 'mt', id: 'nllb-600m' }]);
  assert.equal(starts, 1);
  state.current = voiceState({ session: { tab: 1, status: 'loading' } });
  d.pending[1].resolve(null);
  await settle();
  await settle();
  assert.deepEqual(p.sent('voice_start'), [{ tab: null, local: false }, { tab: null, local: false }]);
  assert.equal(p.status().querySelector('.text').textContent, '[Загружаю модели…]');
});

test('a cancelled download ends the chain quietly, a failed one says why; neither starts', async () => {
  for (const [name, failure, text] of [
    ['cancelled', 'canceled', '[Выключен]'],
    ['failed', new Error('Нет места на диске'), '[Не удалось загрузить: Нет места на диске]'],
  ]) {
    const state = { current: voiceState() };
    const d = downloads();
    const p = open(state, { voice_start: { ok: false, missing: MISSING }, voice_download: d.answer, voice_cancel: null });
    await p.refresh();
    p.q('[data-t="voice:start"]').click();
    await settle();
    if (name === 'cancelled') {
      p.q('[data-t="voice:cancel"]').click();
      assert.deepEqual(p.sent('voice_cancel'), [{ key: 'asr:base' }, { key: 'mt:nllb-600m' }], name);
    }
    d.pending[0].reject(failure);
    await settle();
    await settle();
    assert.equal(d.pending.length, 1, name);
    assert.equal(p.sent('voice_start').length, 1, name);
    assert.equal(p.status().querySelector('.text').textContent, text, name);
    assert.ok(p.q('[data-t="voice:start"]'), name);
    assert.equal(p.q('[data-t="voice:cancel"]'), null, name);
  }
});

test('a download\'s progress repaints its own row; its end draws the panel anew', async () => {
  const state = { current: voiceState({ missing: MISSING }) };
  const p = open(state);
  await p.refresh();
  const rows = () => p.root.querySelectorAll('.missing-row');
  const before = rows();
  assert.equal(before[0].querySelector('.size').textContent, '[160 МБ]');
  assert.equal(p.q('[data-t="voice:download"]').textContent, '[Загрузить ([1,4 ГБ])]');

  p.emit('voice:progress', { key: 'mt:nllb-600m', state: 'progress', done: 300e6, total: 1200e6 });
  const after = rows();
  assert.equal(after[1], before[1]); // the same element, not a new drawing
  assert.equal(after[1].querySelector('.size').textContent, '[300 МБ] / [1,2 ГБ]');
  assert.equal(after[1].querySelector('progress').value, 0.25);
  assert.equal(after[0].querySelector('.size').textContent, '[160 МБ]');

  // A failure is said and the panel is drawn again.
  p.emit('voice:progress', { key: 'mt:nllb-600m', state: 'error', error: 'HTTP 404' });
  assert.notEqual(rows()[1], before[1]);
  assert.equal(rows()[1].querySelector('.size').textContent, '[1,2 ГБ]');
  assert.equal(p.status().querySelector('.text').textContent, '[Не удалось загрузить: HTTP 404]');
  // A report without a key of its own changes nothing.
  const drawn = rows()[1];
  p.emit('voice:progress', { state: 'progress', done: 1, total: 2 });
  assert.equal(rows()[1], drawn);
});

test('the page\'s reports and the tab the session runs in reach the status line', async () => {
  let active = 1;
  const state = { current: voiceState({ session: { tab: 1, status: 'running' } }) };
  const p = open(state, {}, async () => active);
  await p.refresh();
  const text = () => p.status().querySelector('.text').textContent;
  assert.ok(p.status().classList.contains('running'));
  assert.equal(text(), '[Слушаю и перевожу]');
  p.emit('voice:page', { state: 'blocked' });
  assert.equal(text(), '[Сайт не даёт доступа к звуку этого видео]');
  p.emit('voice:page', { state: 'hasOwnProperty' });
  assert.equal(text(), '[Слушаю и перевожу]');
  p.emit('voice:page', { state: 42 });
  assert.equal(text(), '[Слушаю и перевожу]');
  active = 2;
  await p.refresh();
  assert.equal(text(), '[Слушаю и перевожу] [(в другой вкладке)]');
  // A heard phrase and its translation are shown as text.
  p.emit('voice:event', { event: { type: 'heard', text: '<b>Hello</b>', speaker: 1, gender: 'female' } });
  p.emit('voice:event', { event: { type: 'translated', text: 'Привет' } });
  const live = p.q('.live');
  assert.equal(live.querySelector('.who').textContent, '[Говорящий 2] · [женский голос]');
  assert.equal(live.querySelector('.heard').textContent, '<b>Hello</b>');
  assert.equal(live.querySelector('.heard').children.length, 0);
  assert.equal(live.querySelector('.translated').textContent, 'Привет');
});

test('a failure the running session reports shows at once and goes with that session', async () => {
  const state = { current: voiceState({ session: { tab: 1, status: 'running' } }) };
  const p = open(state);
  await p.refresh();
  const line = () => [p.status().className, p.status().querySelector('.text').textContent];
  const outage = { tab: 1, event: { type: 'error', message: 'Сервис перевода недоступен' } };
  p.emit('voice:event', outage);
  assert.deepEqual(line(), ['status error', 'Сервис перевода недоступен']);
  // The service translates again.
  p.emit('voice:event', { tab: 1, event: { type: 'translated', text: 'Привет' } });
  assert.deepEqual(line(), ['status running', '[Слушаю и перевожу]']);
  p.emit('voice:event', outage);
  assert.deepEqual(line(), ['status error', 'Сервис перевода недоступен']);
  // The session ends: its failure does not stay behind, nor under the next session.
  state.current = voiceState({ session: null });
  p.emit('voice:session', { session: null });
  await settle();
  assert.deepEqual(line(), ['status off', '[Выключен]']);
  state.current = voiceState({ session: { tab: 1, status: 'running' } });
  p.emit('voice:session', state.current);
  await settle();
  assert.deepEqual(line(), ['status running', '[Слушаю и перевожу]']);
  // An engine that died ends its session with the reason, and the reason stays shown.
  p.emit('voice:event', { tab: 1, event: { type: 'error', message: 'Движок перевода завершился', fatal: true } });
  state.current = voiceState({ session: null });
  p.emit('voice:session', { session: null });
  await settle();
  assert.deepEqual(line(), ['status error', 'Движок перевода завершился']);
});
