import test from 'node:test';
import assert from 'node:assert/strict';

import { appendLog, PREV_KEY, setupStudio, statusLine, studioButtons } from '../../src/js/studio/studio.js';
import { isDarkColour, studioBounds, studioFrame } from '../../src/js/studio/frame.js';

test('the frame and the panel rectangle follow the window', () => {
  const f = studioFrame(1000, 700, 40);
  assert.deepEqual(f, { x: 24, y: 58, width: 952, height: 624 });
  assert.deepEqual(studioBounds(f), { x: 36, y: 118, width: 928, height: 552 });
  assert.deepEqual(studioFrame(360, 300, 40), { x: 20, y: 52, width: 320, height: 240 });
  // Halves round upwards.
  assert.equal(studioFrame(1369, 700, 40).x, 25);
  assert.equal(studioFrame(2000, 1200, 40).width, 1320);
});

test('the look is dark below the middle luminance', () => {
  assert.equal(isDarkColour('rgb(30, 30, 30)'), true);
  assert.equal(isDarkColour('rgb(250, 250, 250)'), false);
  assert.equal(isDarkColour('rgba(0, 0, 0, 0)'), true);
  assert.equal(isDarkColour('transparent'), false);
  assert.equal(isDarkColour('color(srgb 0.1 0.1 0.1)'), true);
});

test('status line and buttons by state', () => {
  const base = { installed: true, running: false, ours: false, installing: false, starting: false, url: 'http://x' };
  assert.equal(statusLine({ ...base, installing: true, starting: true }, '').text, 'Устанавливается…');
  assert.equal(statusLine(base, 'install').state, 'busy');
  assert.equal(statusLine({ ...base, starting: true, installed: false }, '').text, 'Запускается…');
  assert.equal(statusLine({ ...base, installed: false, running: true }, '').text, 'Не установлена');
  assert.deepEqual(statusLine({ ...base, running: true }, ''), { text: 'Запущена: {0}', arg: 'http://x', state: 'on' });
  assert.equal(statusLine(base, '').text, 'Установлена, не запущена');

  const labels = (st) => studioButtons(st).map(([, action]) => action);
  assert.deepEqual(labels({ ...base, running: true, ours: true }), ['open', 'stop', 'update']);
  assert.deepEqual(labels({ ...base, running: true }), ['open', 'update']);
  assert.deepEqual(labels(base), ['open', 'start', 'update']);
  assert.deepEqual(labels({ ...base, installed: false }), ['install']);
  assert.deepEqual(appendLog(Array.from({ length: 40 }, (_, i) => String(i)), 'x').slice(0, 1), ['1']);
});

// A tree of plain objects standing in for the page's elements.
function fakeEl(tag, attrs = {}, ...children) {
  const node = {
    tag, attrs: {}, listeners: {}, children: [], value: '', scrollTop: 0, scrollHeight: 10,
    get textContent() {
      return this.children.map((c) => (typeof c === 'string' ? c : c.textContent)).join('');
    },
    set textContent(v) { this.children = [String(v)]; },
    addEventListener(type, fn) { this.listeners[type] = fn; },
    replaceChildren(...kids) { this.children = kids.flat().filter((c) => c != null && c !== false); },
  };
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.listeners[k.slice(2)] = v;
    else node.attrs[k] = v;
  }
  node.children = children.flat().filter((c) => c != null && c !== false);
  return node;
}

function find(node, pred) {
  if (!node || typeof node === 'string') return null;
  if (pred(node)) return node;
  for (const c of node.children) {
    const hit = find(c, pred);
    if (hit) return hit;
  }
  return null;
}
const byT = (root, id) => find(root, (n) => n.attrs['data-t'] === id);

function harness(status, { models = ['m1', 'm2'], folder = null } = {}) {
  // The studio's refusal of the next keys, when set.
  const studio = { refusal: null };
  const root = fakeEl('div');
  const calls = [];
  const store = new Map();
  const listeners = {};
  let settings = { llmBaseUrl: 'https://old/v1', llmModel: 'old-model' };
  let st = { available: true, installed: true, running: true, ours: true, installing: false,
    starting: false, url: 'http://127.0.0.1:8888', api: 'http://127.0.0.1:8888/v1', agent: false,
    home: '/h', custom: false, freeGb: 50, needGb: 20, keySaved: false, log: [], ...status };
  const zarn = {
    settings: {
      update: async (patch) => {
        calls.push(['settings', patch]);
        settings = { ...settings, ...patch };
        st = { ...st, agent: settings.llmBaseUrl === st.api };
        return settings;
      },
    },
    studio: {
      state: async () => st,
      connect: async (key) => {
        calls.push(['connect', key]);
        if (studio.refusal) throw new Error(studio.refusal);
        return models;
      },
      pickFolder: async () => { calls.push(['pick']); return folder; },
      install: async () => calls.push(['install']),
      start: async () => calls.push(['start']),
      stop: async () => calls.push(['stop']),
      onState: (fn) => { listeners.state = fn; },
      onLog: (fn) => { listeners.log = fn; },
    },
  };
  const pane = setupStudio({
    $: (sel) => (sel === '#studio-body' ? root : null),
    el: fakeEl,
    t: (s, ...v) => s.replace(/\{(\d)\}/g, (m, n) => (v[n] !== undefined ? String(v[n]) : m)),
    msg: (s) => s,
    zarn,
    settings: () => settings,
    onAgent: (s) => calls.push(['agent', s.llmBaseUrl, s.llmModel]),
    openPanel: async () => calls.push(['panel']),
    onState: () => {},
    defaultBaseUrl: 'https://default/v1/',
    storage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
    },
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { root, calls, store, listeners, pane, flush, studio, get settings() { return settings; } };
}

test('connecting switches the agent to the first model and restoring brings back the old one', async () => {
  const h = harness({});
  await h.pane.open();
  byT(h.root, 'studio:connect').listeners.click();
  await h.flush();
  assert.deepEqual(h.calls.find((c) => c[0] === 'connect'), ['connect', '']);
  assert.equal(h.settings.llmBaseUrl, 'http://127.0.0.1:8888/v1');
  assert.equal(h.settings.llmModel, 'm1');
  assert.deepEqual(JSON.parse(h.store.get(PREV_KEY)), { base: 'https://old/v1', model: 'old-model' });

  // A second switch, now on the studio, keeps what was remembered.
  const select = byT(h.root, 'studio:model');
  assert.equal(select.children.length, 2);
  select.value = 'm2';
  select.listeners.change();
  await h.flush();
  assert.equal(h.settings.llmModel, 'm2');
  assert.deepEqual(JSON.parse(h.store.get(PREV_KEY)), { base: 'https://old/v1', model: 'old-model' });

  byT(h.root, 'studio:restore').listeners.click();
  await h.flush();
  assert.equal(h.settings.llmBaseUrl, 'https://old/v1');
  assert.equal(h.settings.llmModel, 'old-model');
  assert.equal(byT(h.root, 'studio:restore'), null);
});

test('restoring with nothing remembered gives the default endpoint; an empty list is an error', async () => {
  const h = harness({ agent: true });
  await h.pane.open();
  byT(h.root, 'studio:restore').listeners.click();
  await h.flush();
  assert.equal(h.settings.llmBaseUrl, 'https://default/v1/');
  assert.equal(h.settings.llmModel, '');

  const empty = harness({}, { models: [] });
  await empty.pane.open();
  byT(empty.root, 'studio:connect').listeners.click();
  await empty.flush();
  assert.match(byT(empty.root, 'studio:error').textContent, /В студии нет моделей/);
  assert.equal(empty.calls.some((c) => c[0] === 'settings'), false);
});

test('a cancelled folder dialog changes nothing; the log keeps 40 lines once a status is known', async () => {
  const h = harness({ installed: false, freeGb: 5 });
  h.listeners.log({ line: 'before any status' });
  await h.pane.open();
  assert.ok(byT(h.root, 'studio:space'));
  assert.ok(byT(h.root, 'studio:install'));
  byT(h.root, 'studio:folder').listeners.click();
  await h.flush();
  assert.deepEqual(h.calls.filter((c) => c[0] !== 'pick'), []);

  for (let i = 1; i <= 41; i++) h.listeners.log({ line: `line ${i}` });
  const log = find(h.root, (n) => n.tag === 'pre');
  const lines = log.textContent.split('\n');
  assert.equal(lines.length, 40);
  assert.equal(lines[0], 'line 2');
  assert.ok(!log.textContent.includes('before any status'));
});

test('a refused key stays in its field with the reason beside it; a redraw keeps what is typed', async () => {
  const h = harness({});
  await h.pane.open();
  const field = () => find(h.root, (n) => n.attrs.name === 'studioKey');
  const type = (text) => {
    field().value = text;
    field().listeners.input();
  };
  // Typed half-way, a line of the log redraws the pane: the text is still there.
  type('sk-unsl');
  h.listeners.log({ line: 'server up' });
  assert.equal(field().value, 'sk-unsl');

  // Refused: the field still holds the key as typed, marked, and the reason comes right after
  // the key's row, not at the top of the pane.
  h.studio.refusal = 'Студия не приняла ключ: создайте новый в её настройках (Settings → API)';
  type('  sk-unsloth-wrong ');
  byT(h.root, 'studio:connect').listeners.click();
  await h.flush();
  assert.deepEqual(h.calls.filter((c) => c[0] === 'connect'), [['connect', 'sk-unsloth-wrong']]);
  assert.equal(field().value, '  sk-unsloth-wrong ');
  assert.equal(field().attrs['aria-invalid'], 'true');
  const parts = h.root.children;
  const row = parts.findIndex((n) => n.attrs.class === 'st-row studio-key');
  assert.ok(row > 0);
  assert.equal(parts[row + 1].attrs['data-t'], 'studio:error');
  assert.equal(parts[row + 1].textContent, h.studio.refusal);
  assert.equal(field().attrs['aria-describedby'], parts[row + 1].attrs.id);
  assert.equal(parts.filter((n) => n.attrs['data-t'] === 'studio:error').length, 1);

  // Taken: the key leaves the field, and so does the reason.
  h.studio.refusal = null;
  type('sk-unsloth-right');
  byT(h.root, 'studio:connect').listeners.click();
  await h.flush();
  assert.equal(field().value, '');
  assert.equal(field().attrs['aria-invalid'], undefined);
  assert.equal(byT(h.root, 'studio:error'), null);
});
