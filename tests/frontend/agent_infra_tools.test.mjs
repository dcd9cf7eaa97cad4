import test from 'node:test';
import assert from 'node:assert/strict';

import {
  DATETIME_TOOL, INFRA_TOOLS_ENABLED, InfraTools, currentDatetime, infraPrompt,
} from '../../src/js/agent/infra-tools.js';
import { Agent } from '../../src/js/agent/agent.js';

// A bridge whose gateway commands answer from a table and record what they were asked.
function fakeZarn({ listing, calls = {} } = {}) {
  const asked = [];
  return {
    asked,
    infra: {
      mcpTools: async (force) => {
        asked.push({ cmd: 'infra_mcp_tools', force });
        if (listing instanceof Error) throw listing;
        return listing;
      },
      mcpCall: async (name, args) => {
        asked.push({ cmd: 'infra_mcp_call', name, args: JSON.parse(JSON.stringify(args)) });
        const answer = calls[name];
        if (answer instanceof Error) throw answer;
        return typeof answer === 'function' ? answer(args) : answer;
      },
    },
  };
}

const tool = (name, extra = {}) => ({ name, description: 'does ' + name, inputSchema: { type: 'object', properties: { a: {} } }, ...extra });

function setup(opts = {}) {
  const zarn = fakeZarn(opts);
  const cards = [];
  const tools = new InfraTools({
    zarn,
    t: (s) => s,
    confirm: async (card) => {
      cards.push(card);
      return opts.decide ? opts.decide(card) : true;
    },
  });
  return { zarn, cards, tools };
}

test('the switch is off, and with it the agent asks nothing of the gateway', async () => {
  assert.equal(INFRA_TOOLS_ENABLED, false);
  const { zarn, tools } = setup({ listing: { ok: true, url: 'u', tools: [tool('gw_tool')] } });
  assert.equal(tools.INFRA_TOOLS_ENABLED, false);
  const agent = new Agent({ settings: () => ({}), tools: { defs: [] }, infra: tools, t: (s) => s });
  const turn = await agent.buildTurn({ infrastructure_host: 'corp.example' }, new AbortController().signal);
  assert.deepEqual(turn.tools, []);
  assert.ok(!turn.system.includes('Infrastructure ('));
  assert.deepEqual(zarn.asked, []);
  assert.notEqual(agent.executor('gw_tool'), tools);
});

test('the listing becomes function tools after current_datetime', async () => {
  const long = 'x'.repeat(4100);
  const { zarn, tools } = setup({
    listing: {
      ok: true, url: 'https://mcp.corp.example/mcp',
      tools: [tool('find_api_actions'), null, tool('with blank'), tool('a'.repeat(65)), tool('a'.repeat(64)),
        tool('browser_click'), { name: 'bare' }, { name: 'long', description: long, inputSchema: [] }, tool('twice'), tool('twice')],
    },
  });
  const defs = await tools.prepare(new Set(['browser_click']));
  assert.deepEqual(zarn.asked, [{ cmd: 'infra_mcp_tools', force: false }]);
  assert.equal(defs[0], DATETIME_TOOL);
  assert.deepEqual(defs.slice(1).map((d) => d.function.name), ['find_api_actions', 'a'.repeat(64), 'bare', 'long', 'twice', 'twice']);
  const bare = defs.find((d) => d.function.name === 'bare');
  assert.deepEqual(bare, { type: 'function', function: { name: 'bare', description: 'bare', parameters: { type: 'object', properties: {} } } });
  const cut = defs.find((d) => d.function.name === 'long');
  assert.equal(cut.function.description.length, 4000);
  assert.deepEqual(cut.function.parameters, { type: 'object', properties: {} });
  assert.deepEqual(tools.status, { ok: true, error: '', url: 'https://mcp.corp.example/mcp' });
  assert.ok(tools.has('current_datetime') && tools.has('bare') && !tools.has('with blank'));
});

test('a failed listing offers current_datetime alone and tells the model why', async () => {
  for (const listing of [{ ok: false, error: 'Шлюз API инфраструктуры недоступен (x)' }, new Error('bridge gone')]) {
    const { tools } = setup({ listing });
    assert.deepEqual(await tools.prepare(), [DATETIME_TOOL]);
    assert.equal(tools.status.ok, false);
    const prompt = infraPrompt('corp.example', tools.status, false);
    assert.ok(prompt.startsWith('\n\nInfrastructure (corp.example): the infrastructure API tools are unavailable right now ('));
    assert.ok(prompt.includes(listing instanceof Error ? 'bridge gone' : 'недоступен (x)'));
  }
  assert.ok(infraPrompt(null, { error: '' }, false) === '');
  assert.ok(infraPrompt('h', { error: '' }, false).includes('(no tools)'));
  const on = infraPrompt(null, {}, true).split('\n');
  assert.equal(on.length, 8);
  assert.equal(on[2], 'Infrastructure (the organisation):');
});

test('calls parse the tool text and throw the native failure', async () => {
  const { tools } = setup({
    calls: {
      json: { ok: true, isError: false, text: '{"n":1}' },
      plain: { ok: true, isError: false, text: 'hello' },
      empty: { ok: true, isError: false, text: '' },
      broken: { ok: true, isError: true, text: 'Tool broken failed' },
      down: { ok: false, error: 'auth: 401 Unauthorized' },
      silent: { ok: false },
    },
  });
  assert.deepEqual(await tools.call('json', {}), { n: 1 });
  assert.equal(await tools.call('plain'), 'hello');
  assert.equal(await tools.call('empty'), '');
  assert.deepEqual(await tools.call('broken', {}), { error: 'Tool broken failed' });
  await assert.rejects(tools.call('down', {}), { message: 'auth: 401 Unauthorized' });
  await assert.rejects(tools.call('silent', {}), { message: 'Шлюз API инфраструктуры не ответил' });
});

test('changes are confirmed once per key and turn; reads run at once', async () => {
  const catalog = { ok: true, isError: false, text: JSON.stringify({ result: { operations: [
    { operation_id: 'list', method: 'get', path: '/mail' },
    { operation_id: ' send ', method: 'post', path: '/mail/{box}/send/{box}' },
  ] } }) };
  const { zarn, cards, tools } = setup({
    listing: { ok: true, url: 'u', tools: [tool('find_api_actions'), tool('execute_api_action'), tool('calendar_update_event'), tool('calendar_updates')] },
    calls: { find_api_actions: catalog, execute_api_action: { ok: true, text: '"done"' }, calendar_update_event: { ok: true, text: '1' }, calendar_updates: { ok: true, text: '2' } },
  });
  await tools.prepare();
  assert.equal(await tools.execute('execute_api_action', { service_name: 'mail', operation_id: 'list' }), 'done');
  assert.equal(cards.length, 0);
  const send = { service_name: ' mail ', operation_id: 'send', path_params: { box: 'INBOX$&' }, body: { to: 'a' } };
  assert.equal(await tools.execute('execute_api_action', send), 'done');
  assert.equal(cards.length, 1);
  assert.deepEqual(cards[0], {
    tool: 'execute_api_action', args: send, required: true, key: 'execute_api_action|mail|send|POST|/mail/inbox$&/send/{box}',
    service: 'mail', operation: 'send', method: 'POST', path: '/mail/INBOX$&/send/{box}',
  });
  // The catalogue is asked once per service and turn.
  assert.equal(zarn.asked.filter((a) => a.name === 'find_api_actions').length, 1);
  assert.deepEqual(zarn.asked.find((a) => a.name === 'find_api_actions').args, { service_name: 'mail', include_invalid: true });
  await tools.execute('execute_api_action', { ...send, body: { to: 'b' } });
  assert.equal(cards.length, 1);
  assert.equal(await tools.execute('calendar_updates', {}), 2);
  await tools.execute('calendar_update_event', { id: 1 });
  await tools.execute('calendar_update_event', { id: 1 });
  await tools.execute('calendar_update_event', { id: 2 });
  assert.equal(cards.length, 3);
  assert.equal(cards[1].key, 'calendar_update_event|{"id":1}');
  // An unknown operation is always confirmed; a new turn forgets the grants.
  await tools.execute('execute_api_action', { service_name: 'mail', operation_id: 'nope' });
  assert.equal(cards.at(-1).method, '');
  await tools.prepare();
  await tools.execute('execute_api_action', send);
  assert.equal(cards.length, 5);
});

test('a declined change is not run', async () => {
  const { zarn, tools } = setup({ listing: { ok: true, tools: [tool('mail_send')] }, decide: () => false });
  await tools.prepare();
  assert.deepEqual(await tools.execute('mail_send', { to: 'x' }), {
    declined: true, message: 'The user declined this action. Do not run it again; ask the user what to change.',
  });
  assert.equal(zarn.asked.filter((a) => a.cmd === 'infra_mcp_call').length, 0);
  // Without find_api_actions the gateway call has no catalogue entry and is confirmed.
  const review = await tools.review('execute_api_action', { service_name: 's', operation_id: 'o' });
  assert.deepEqual(review, { required: true, key: 'execute_api_action|s|o||', service: 's', operation: 'o', method: '', path: '' });
});

test('current_datetime gives local time with its offset', () => {
  const prior = process.env.TZ;
  try {
    process.env.TZ = 'America/St_Johns'; // 3.5 h west of UTC in winter
    const r = currentDatetime(new Date(Date.UTC(2026, 0, 5, 12, 0, 7, 250)));
    assert.equal(r.local_time, '2026-01-05T08:30:07-03:30');
    assert.equal(r.utc_time, '2026-01-05T12:00:07.250Z');
    assert.equal(r.weekday, 'Monday');
    assert.equal(r.time_zone, 'America/St_Johns');
    process.env.TZ = 'Asia/Kolkata';
    assert.ok(currentDatetime(new Date(Date.UTC(2026, 0, 5, 0, 0, 0))).local_time.endsWith('+05:30'));
  } finally {
    if (prior === undefined) delete process.env.TZ;
    else process.env.TZ = prior;
  }
});
