// js/shared/bridge.js against a fake host: the exact argument object of every member.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

const calls = [];
const listeners = new Map(); // event -> Set(fn)
const emitted = [];
let unlistens = 0;

class FakeChannel {}

const fakeHost = {
  invoke: (cmd, args) => {
    calls.push({ cmd, args });
    return Promise.resolve(`result of ${cmd}`);
  },
  Channel: FakeChannel,
  event: {
    listen: (event, handler) => new Promise((resolve) => {
      // Settles later, like the real host's round trip.
      setTimeout(() => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        resolve(() => {
          unlistens++;
          listeners.get(event).delete(handler);
        });
      }, 5);
    }),
    emit: (event, payload) => {
      emitted.push({ event, payload });
      return Promise.resolve(null);
    },
  },
};

globalThis.window = { __VELOK__: fakeHost };
globalThis.location = { href: 'velok://app/index.html?x=1' };
Object.defineProperty(globalThis, 'navigator', {
  value: { userAgent: 'Test/1.0' }, configurable: true,
});

const source = await readFile(new URL('../../src/js/shared/bridge.js', import.meta.url), 'utf8');
const { zarn, Channel } = await import(
  'data:text/javascript;base64,' + Buffer.from(source).toString('base64'));

function sent(fn) {
  calls.length = 0;
  const r = fn();
  assert.equal(calls.length, 1, 'one command per member');
  return { ...calls[0], result: r };
}

const channel = new FakeChannel();

// [what, call, command, argument object (undefined: none)]
const cases = [
  ['ready', () => zarn.ready(), 'ui_ready',
    { userAgent: 'Test/1.0', uiUrl: 'velok://app/index.html?x=1' }],
  ['drawn', () => zarn.drawn(), 'ui_drawn', undefined],
  ['getState', () => zarn.getState(), 'get_state', undefined],
  ['searchUrl', () => zarn.searchUrl('cats'), 'search_url', { query: 'cats' }],
  ['translate', () => zarn.translate(), 'translate_selection', undefined],
  ['translatePage', () => zarn.translatePage(), 'translate_page', undefined],
  ['translateText', () => zarn.translateText('hi', '', 'ru'), 'translate_text',
    { text: 'hi', source: null, target: 'ru' }],
  ['translateText source', () => zarn.translateText('hi', 'en', 'ru'), 'translate_text',
    { text: 'hi', source: 'en', target: 'ru' }],
  ['tabs.list', () => zarn.tabs.list(), 'tab_list', undefined],
  ['tabs.create none', () => zarn.tabs.create(), 'tab_create',
    { url: null, active: true, resolve: true, opener: null }],
  ['tabs.create empty, inactive', () => zarn.tabs.create('', false), 'tab_create',
    { url: null, active: false, resolve: true, opener: null }],
  ['tabs.create all', () => zarn.tabs.create('a.example', true, false, 3), 'tab_create',
    { url: 'a.example', active: true, resolve: false, opener: 3 }],
  ['tabs.close', () => zarn.tabs.close(4), 'tab_close', { id: 4 }],
  ['tabs.activate', () => zarn.tabs.activate(0), 'tab_activate', { id: 0 }],
  ['tabs.navigate', () => zarn.tabs.navigate('x'), 'tab_navigate',
    { id: null, url: 'x', resolve: true }],
  ['tabs.navigate id', () => zarn.tabs.navigate('x', 0, false), 'tab_navigate',
    { id: 0, url: 'x', resolve: false }],
  ['tabs.nav', () => zarn.tabs.nav('back'), 'tab_nav', { id: null, action: 'back' }],
  ['tabs.nav id', () => zarn.tabs.nav('reload', 2), 'tab_nav', { id: 2, action: 'reload' }],
  ['tabs.focus', () => zarn.tabs.focus(), 'tab_focus', undefined],
  ['tabs.eval id 0', () => zarn.tabs.eval(0, 'document.title', 1000), 'tab_eval',
    { id: 0, script: 'document.title', timeoutMs: 1000 }],
  ['tabs.eval no timeout', () => zarn.tabs.eval(undefined, 's'), 'tab_eval',
    { id: null, script: 's' }],
  ['tabs.waitLoad', () => zarn.tabs.waitLoad(3, 500), 'tab_wait_load',
    { id: 3, timeoutMs: 500 }],
  ['tabs.zoom', () => zarn.tabs.zoom(0.1), 'tab_zoom', { id: null, delta: 0.1 }],
  ['tabs.thumbnails', () => zarn.tabs.thumbnails(), 'tab_thumbnails', undefined],
  ['view.setBounds', () => zarn.view.setBounds({ x: 1, y: 2, width: 3, height: 4 }, 7),
    'view_bounds', { x: 1, y: 2, width: 3, height: 4, seq: 7 }],
  ['view.setHidden', () => zarn.view.setHidden(true, 8), 'view_hidden',
    { hidden: true, seq: 8 }],
  ['account.open', () => zarn.account.open(), 'account_open', { section: null }],
  ['account.open section', () => zarn.account.open('keys'), 'account_open',
    { section: 'keys' }],
  ['infra.importConfig', () => zarn.infra.importConfig(), 'infra_import', undefined],
  ['infra.open', () => zarn.infra.open('mail'), 'infra_open', { id: 'mail' }],
  ['infra.signOut', () => zarn.infra.signOut(), 'infra_signout', undefined],
  ['infra.profileMenu', () => zarn.infra.profileMenu(), 'profile_menu', undefined],
  ['infra.action', () => zarn.infra.action('avatar:use:2'), 'popup_action',
    { id: 'avatar:use:2' }],
  ['infra.avatar', () => zarn.infra.avatar(null), 'account_avatar', { data: null }],
  ['infra.forget', () => zarn.infra.forget(), 'infra_forget', undefined],
  ['infra.isPage', () => zarn.infra.isPage('https://mail.corp.example/'), 'infra_page',
    { url: 'https://mail.corp.example/' }],
  ['infra.mcpTools', () => zarn.infra.mcpTools(), 'infra_mcp_tools', { force: false }],
  ['infra.mcpTools force', () => zarn.infra.mcpTools(1), 'infra_mcp_tools', { force: true }],
  ['infra.mcpCall', () => zarn.infra.mcpCall('t', { a: 1 }), 'infra_mcp_call',
    { name: 't', args: { a: 1 } }],
  ['infra.serviceApi', () => zarn.infra.serviceApi('mail', 'GET', '/x', { q: 1 }, null),
    'svc_api', { service: 'mail', method: 'GET', path: '/x', query: { q: 1 }, body: null }],
  ['infra.messenger', () => zarn.infra.messenger('roster'), 'messenger_api',
    { op: 'roster', args: null }],
  ['infra.storageRead', () => zarn.infra.storageRead('f1', 'a.txt'), 'svc_read_file',
    { id: 'f1', name: 'a.txt' }],
  ['infra.storageUpload', () => zarn.infra.storageUpload({ partition: 'p', attachment: '', text: '' }),
    'svc_upload', { partition: 'p', parent: null, attachment: null, name: null, text: '' }],
  ['infra.storageUpload full', () => zarn.infra.storageUpload({ partition: 'p', parent: 'd', attachment: 'a', name: 'n', text: 't' }),
    'svc_upload', { partition: 'p', parent: 'd', attachment: 'a', name: 'n', text: 't' }],
  ['agentFiles.pick', () => zarn.agentFiles.pick(), 'agent_pick_files', undefined],
  ['agentFiles.read', () => zarn.agentFiles.read(['/a']), 'agent_read_files',
    { paths: ['/a'] }],
  ['agentFiles.fromData', () => zarn.agentFiles.fromData('n', 'data:,x'), 'agent_file_data',
    { name: 'n', data: 'data:,x' }],
  ['mirelo.notifications', () => zarn.mirelo.notifications(), 'mirelo_notifications',
    undefined],
  ['mirelo.open', () => zarn.mirelo.open(3), 'mirelo_notification_open', { index: 3 }],
  ['mirelo.syncKeys', () => zarn.mirelo.syncKeys(), 'mirelo_sync_keys', undefined],
  ['mirelo.storage get', () => zarn.mirelo.storage('get', 'k'), 'mirelo_storage',
    { op: 'get', key: 'k', value: null }],
  ['mirelo.storage empty', () => zarn.mirelo.storage('set', 'k', ''), 'mirelo_storage',
    { op: 'set', key: 'k', value: '' }],
  ['popup.open', () => zarn.popup.open('appmenu', 1, 2, 3, 4), 'popup_open',
    { kind: 'appmenu', x: 1, y: 2, width: 3, height: 4, up: false }],
  ['popup.open up', () => zarn.popup.open('voice', 1, 2, 3, 4, 'yes'), 'popup_open',
    { kind: 'voice', x: 1, y: 2, width: 3, height: 4, up: true }],
  ['popup.close', () => zarn.popup.close(), 'popup_close', undefined],
  ['passwords.pending', () => zarn.passwords.pending(), 'password_pending', undefined],
  ['passwords.list', () => zarn.passwords.list(), 'password_list', undefined],
  ['passwords.reveal', () => zarn.passwords.reveal(9), 'password_reveal', { id: 9 }],
  ['passwords.remove', () => zarn.passwords.remove(9), 'password_delete',
    { id: 9, never: null }],
  ['passwords.allow', () => zarn.passwords.allow('https://a.example'), 'password_delete',
    { id: null, never: 'https://a.example' }],
  ['sessions.list', () => zarn.sessions.list(), 'sessions_list', undefined],
  ['sessions.get', () => zarn.sessions.get('s1'), 'session_get', { id: 's1' }],
  ['sessions.save', () => zarn.sessions.save({ id: 's1' }), 'session_save',
    { session: { id: 's1' } }],
  ['sessions.remove', () => zarn.sessions.remove('s1'), 'session_delete', { id: 's1' }],
  ['voice.state', () => zarn.voice.state(), 'voice_state', undefined],
  ['updates.check', () => zarn.updates.check(), 'update_check', undefined],
  ['updates.install', () => zarn.updates.install(), 'update_install', undefined],
  ['settings.update', () => zarn.settings.update({ a: 1 }), 'settings_update',
    { patch: { a: 1 } }],
  ['llm.stream', () => zarn.llm.stream('r1', '{}', channel), 'llm_stream',
    { requestId: 'r1', body: '{}', onChunk: channel }],
  ['llm.abort', () => zarn.llm.abort('r1'), 'llm_abort', { requestId: 'r1' }],
  ['llm.models', () => zarn.llm.models('http://m', 'k'), 'llm_models',
    { baseUrl: 'http://m', apiKey: 'k' }],
  ['ui.confirm', () => zarn.ui.confirm('sure?'), 'ui_confirm', { message: 'sure?' }],
  ['history.list', () => zarn.history.list('news', null, 5, 150), 'history_list',
    { query: 'news', before: null, since: 5, limit: 150 }],
  ['history.remove', () => zarn.history.remove([3, 4]), 'history_remove', { ids: [3, 4] }],
  ['history.clear', () => zarn.history.clear(0), 'history_clear', { since: 0 }],
  ['history.clearBrowsingData', () => zarn.history.clearBrowsingData(true, false, true, 9),
    'clear_browsing_data', { history: true, downloads: false, siteData: true, since: 9 }],
  ['downloads.list', () => zarn.downloads.list('pdf'), 'downloads_list', { query: 'pdf' }],
  ['downloads.open', () => zarn.downloads.open(7), 'download_open', { id: 7 }],
  ['downloads.reveal', () => zarn.downloads.reveal(7), 'download_reveal', { id: 7 }],
  ['downloads.remove', () => zarn.downloads.remove(7), 'download_remove', { id: 7 }],
  ['downloads.clear', () => zarn.downloads.clear(), 'downloads_clear', undefined],
  ['downloads.folder', () => zarn.downloads.folder(), 'downloads_folder', undefined],
  ['ui.alert', () => zarn.ui.alert('no'), 'ui_alert', { message: 'no' }],
  ['ui.devtools', () => zarn.ui.devtools('ui'), 'open_devtools', { target: 'ui' }],
  ['e2e.config', () => zarn.e2e.config(), 'e2e_config', undefined],
  ['e2e.importConfig', () => zarn.e2e.importConfig('/c.json'), 'e2e_import_config',
    { path: '/c.json' }],
  ['e2e.mark', () => zarn.e2e.mark('step'), 'e2e_mark', { name: 'step' }],
  ['e2e.finish', () => zarn.e2e.finish(0, '{}'), 'e2e_finish', { code: 0, report: '{}' }],
];

test('every member sends its command with the exact argument object', async () => {
  for (const [what, fn, cmd, args] of cases) {
    const s = sent(fn);
    assert.equal(s.cmd, cmd, what);
    assert.deepEqual(s.args, args, what);
    // The host's promise comes back unchanged.
    assert.equal(await s.result, `result of ${cmd}`, what);
  }
});

test('the ready call is sent once and every later call shares its answer', async () => {
  calls.length = 0;
  const first = zarn.ready();
  const again = zarn.ready();
  assert.equal(again, first);
  assert.equal(calls.length, 0, 'the table above made the one call');
  assert.equal(await again, 'result of ui_ready');
});

test('the llm channel is passed on as the host made it', () => {
  assert.equal(Channel, FakeChannel);
  const s = sent(() => zarn.llm.stream('r2', 'b', channel));
  assert.equal(s.args.onChunk, channel);
});

test('popup.test sends an event, not a command', async () => {
  calls.length = 0;
  await zarn.popup.test({ n: 1 });
  assert.equal(calls.length, 0);
  assert.deepEqual(emitted.at(-1), { event: 'popup:test', payload: { n: 1 } });
});

const settle = () => new Promise((r) => setTimeout(r, 20));

test('subscriptions hand over the payload only', async () => {
  const got = [];
  const off = zarn.tabs.onUpdate((p) => got.push(p));
  await settle();
  for (const h of listeners.get('tabs:update')) h({ event: 'tabs:update', id: 3, payload: [1] });
  assert.deepEqual(got, [[1]]);
  off();
  await settle();
  assert.equal(listeners.get('tabs:update').size, 0);
});

test('an unsubscribe issued before the subscription settles still takes effect', async () => {
  const before = unlistens;
  const off = zarn.onToast(() => {});
  off(); // the host has not answered yet
  await settle();
  assert.equal(unlistens, before + 1);
  assert.equal(listeners.get('ui:toast').size, 0);
});

test('every event member listens to its event', async () => {
  const events = {
    onLook: 'ui:look', onNoise: 'noise:update', onMic: 'mic:update', onToast: 'ui:toast',
    onCommand: 'ui:command', onDownload: 'download',
  };
  const nested = [
    [zarn.tabs.onUpdate, 'tabs:update'], [zarn.infra.onUpdate, 'infra:update'],
    [zarn.infra.onProfile, 'infra:profile'], [zarn.mirelo.onCount, 'mirelo:count'],
    [zarn.mirelo.onEvent, 'mirelo:event'], [zarn.popup.onClosed, 'popup:closed'],
    [zarn.popup.onReady, 'popup:ready'], [zarn.passwords.onOffer, 'password:offer'],
    [zarn.voice.onSession, 'voice:session'], [zarn.updates.onAvailable, 'update:available'],
    [zarn.updates.onProgress, 'update:progress'],
  ];
  const all = [...Object.entries(events).map(([k, e]) => [zarn[k], e]), ...nested];
  for (const [sub, event] of all) {
    const got = [];
    const off = sub((p) => got.push(p));
    await settle();
    const handlers = listeners.get(event);
    assert.ok(handlers && handlers.size > 0, event);
    for (const h of handlers) h({ event, payload: event });
    assert.deepEqual(got, [event]);
    off();
    await settle();
  }
});
