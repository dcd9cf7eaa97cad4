import test from 'node:test';
import assert from 'node:assert/strict';

import { MESSENGER_TOOLS, chatNames, messengerTools, sendDetails } from '../../src/js/agent/services/messenger-tools.js';

// A bridge that records each messenger_api call as its JSON text, as the native side gets it.
function fakeZarn(answers = {}) {
  const calls = [];
  return {
    calls,
    infra: {
      messenger: async (op, args) => {
        const payload = JSON.parse(JSON.stringify({ op, args: args || null }));
        calls.push(payload);
        const answer = answers[op];
        if (answer instanceof Error) throw answer;
        return typeof answer === 'function' ? answer(payload.args) : answer ?? {};
      },
    },
  };
}

function setup({ answers, decide = () => true, signedIn = true, t } = {}) {
  const zarn = fakeZarn(answers);
  const cards = [];
  const tools = messengerTools({
    zarn,
    signedIn: () => signedIn,
    t: t || ((s) => s),
    confirm: async (card) => {
      cards.push(card);
      return decide(card);
    },
  });
  return { zarn, cards, tools };
}

test('five definitions, offered only while signed in', () => {
  const names = MESSENGER_TOOLS.map((r) => r.definition.function.name);
  assert.deepEqual(names, ['messenger_list_chats', 'messenger_find_people', 'messenger_list_groups', 'messenger_read', 'messenger_send']);
  const read = MESSENGER_TOOLS[3].definition.function;
  assert.deepEqual(read.parameters.required, ['jid']);
  assert.equal(read.parameters.additionalProperties, false);
  assert.equal(read.parameters.properties.limit.maximum, 100);

  const on = setup();
  assert.equal(on.tools.prepare().length, 5);
  assert.ok(on.tools.has('messenger_send'));
  assert.ok(!on.tools.has('mail_send'));
  assert.match(on.tools.prompt(), /messenger_find_people/);
  const off = setup({ signedIn: false });
  assert.deepEqual(off.tools.prepare(), []);
  assert.ok(!off.tools.has('messenger_list_chats'));
  assert.equal(off.tools.prompt(), '');
});

test('each tool is one request with the arguments the model gave', async () => {
  const { zarn, tools } = setup();
  await tools.execute('messenger_list_chats', {});
  await tools.execute('messenger_list_chats', { limit: 0 });
  await tools.execute('messenger_find_people', { query: 'ann' });
  await tools.execute('messenger_list_groups', {});
  await tools.execute('messenger_read', { jid: 'bob@d', before: 'A1' });
  assert.deepEqual(zarn.calls, [
    { op: 'chats', args: {} },
    { op: 'chats', args: { limit: 0 } },
    { op: 'people', args: { query: 'ann' } },
    { op: 'groups', args: null },
    { op: 'history', args: { jid: 'bob@d', before: 'A1' } },
  ]);
  await assert.rejects(tools.execute('messenger_delete', {}), /unknown tool messenger_delete/);
});

test('names learnt from chats, people and groups reach the card of a later message', async () => {
  chatNames.clear();
  const answers = {
    chats: { me: 'me@d', chats: [{ jid: 'team@conference.d', name: 'Team' }, { jid: 'x@d', name: '' }] },
    people: { people: [{ jid: 'bob@d', name: 'Bob Brown', email: '', job_title: '' }] },
    groups: { groups: [{ jid: 'team@conference.d', name: 'The team' }] },
    history: { jid: 'bob@d', group: false, messages: [{ from: 'Someone', text: 'x' }], older_before: null },
    send: (args) => ({ sent: true, to: args.jid, group: false }),
  };
  const first = setup({ answers });
  await first.tools.execute('messenger_list_chats', {});
  await first.tools.execute('messenger_find_people', { query: 'bob' });
  await first.tools.execute('messenger_read', { jid: 'bob@d' });
  assert.equal(chatNames.get('x@d'), undefined);
  assert.equal(chatNames.get('team@conference.d'), 'Team');

  // A later request, even of another tool set of the page, shows the learnt name.
  const later = setup({ answers, t: (s) => (s === 'Кому' ? 'To' : s === 'Мессенджер' ? 'Messenger' : s === 'Отправить сообщение' ? 'Send a message' : s) });
  later.tools.prepare();
  const result = await later.tools.execute('messenger_send', { jid: 'bob@d', text: 'Hi Bob' });
  assert.deepEqual(result, { sent: true, to: 'bob@d', group: false });
  assert.deepEqual(later.cards[0], {
    tool: 'messenger_send',
    args: { jid: 'bob@d', text: 'Hi Bob' },
    service: 'Messenger',
    operation: 'Send a message',
    details: 'To: Bob Brown (bob@d)\n\nHi Bob',
  });
  await later.tools.execute('messenger_list_groups');
  assert.equal(chatNames.get('team@conference.d'), 'The team');
  assert.equal(sendDetails({ jid: 'new@d', text: '' }, (s) => s), 'Кому: new@d');
});

test('a message goes only after the user confirms it, once per request', async () => {
  const answers = { send: (args) => ({ sent: true, to: args.jid, group: false }) };
  const declined = setup({ answers, decide: () => false });
  declined.tools.prepare();
  const answer = await declined.tools.execute('messenger_send', { jid: 'bob@d', text: 'x' });
  assert.deepEqual(answer, {
    declined: true,
    message: 'The user declined this action. Do not run it again; ask the user what to change.',
  });
  assert.equal(declined.zarn.calls.length, 0);

  const { zarn, cards, tools } = setup({ answers });
  tools.prepare();
  await tools.execute('messenger_send', { jid: 'bob@d', text: 'x' });
  await tools.execute('messenger_send', { jid: 'bob@d', text: 'x' });
  assert.equal(cards.length, 1);
  await tools.execute('messenger_send', { jid: 'bob@d', text: 'y' });
  assert.equal(cards.length, 2);
  tools.prepare(); // a new user request asks again
  await tools.execute('messenger_send', { jid: 'bob@d', text: 'x' });
  assert.equal(cards.length, 3);
  assert.equal(zarn.calls.length, 4);
  assert.deepEqual(zarn.calls[0], { op: 'send', args: { jid: 'bob@d', text: 'x' } });
});

test('a failed request fails the tool with the native text and teaches no names', async () => {
  chatNames.clear();
  const { tools } = setup({ answers: { chats: new Error('Мессенджер не отвечает') } });
  await assert.rejects(tools.execute('messenger_list_chats', {}), { message: 'Мессенджер не отвечает' });
  assert.equal(chatNames.size, 0);
});
