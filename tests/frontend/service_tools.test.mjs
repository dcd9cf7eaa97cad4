import test from 'node:test';
import assert from 'node:assert/strict';

import { ServiceTools, address, items, iso, names, attachmentNames } from '../../src/js/agent/services/tools.js';
import { byStart } from '../../src/js/agent/services/calendar.js';

// A fake of the native svc_* commands: handlers by "service METHOD path"; every call recorded as
// the JSON the native side would get.
function fakeZarn(routes = {}) {
  const calls = [];
  const answer = (key, payload) => {
    const handler = routes[key];
    if (!handler) return { status: 404, data: 'no route ' + key };
    return typeof handler === 'function' ? handler(payload) : handler;
  };
  return {
    calls,
    infra: {
      serviceApi: async (service, method, path, query, body) => {
        const payload = JSON.parse(JSON.stringify({ service, method, path, query, body }));
        calls.push(payload);
        return answer(`${service} ${method} ${path}`, payload);
      },
      storageRead: async (id, name) => {
        calls.push({ read: id, name });
        return answer('read', { id, name });
      },
      storageUpload: async (form) => {
        const payload = JSON.parse(JSON.stringify(form));
        calls.push({ upload: payload });
        return answer('upload', payload);
      },
      messenger: async (op, args) => {
        calls.push({ op, args: args || null });
        return {};
      },
    },
  };
}

const INFRA = {
  configured: true,
  host: 'corp.example',
  services: [
    { id: 'mail', title: 'Почта', url: 'https://mail.corp.example' },
    { id: 'storage', title: 'Хранилище', url: 'https://storage.corp.example' },
    { id: 'none', title: 'Без адреса', url: null },
  ],
};

function setup({ routes, decide = () => true, signedIn = true, infra = INFRA } = {}) {
  const zarn = fakeZarn(routes);
  const cards = [];
  const state = { signedIn };
  const tools = new ServiceTools({
    zarn,
    infra: () => infra,
    signedIn: () => state.signedIn,
    t: (s, ...a) => s.replace(/\{(\d)\}/g, (_, i) => String(a[i])),
    lang: () => 'en-GB',
    confirm: async (card) => {
      cards.push(card);
      return decide(card);
    },
  });
  tools.prepare();
  return { zarn, cards, tools, state };
}

const CATALOGUE = ['current_datetime', 'calendar_list_events', 'calendar_create_event', 'calendar_update_event',
  'calendar_delete_event', 'calendar_respond_invitation', 'contacts_search', 'contacts_create', 'mail_list_mailboxes',
  'mail_search', 'mail_read', 'mail_send', 'storage_list_files', 'storage_file_info', 'storage_read_file',
  'storage_upload', 'storage_create_folder', 'storage_rename', 'storage_move', 'storage_copy', 'storage_delete',
  'storage_share_link', 'messenger_list_chats', 'messenger_find_people', 'messenger_list_groups', 'messenger_read',
  'messenger_send', 'webinar_create_meeting', 'webinar_list_favorites', 'webinar_list_recordings'];

test('offered only while signed in, in catalogue order, with the prompt of the state', () => {
  const { tools, state } = setup();
  const defs = tools.prepare();
  assert.deepEqual(defs.map((d) => d.function.name), CATALOGUE);
  for (const d of defs) {
    assert.equal(d.type, 'function');
    assert.equal(d.function.parameters.additionalProperties, false);
    for (const r of d.function.parameters.required) assert.ok(r in d.function.parameters.properties, d.function.name + ' ' + r);
  }
  assert.ok(tools.has('calendar_list_events') && tools.has('current_datetime') && !tools.has('browser_click'));
  const prompt = tools.prompt();
  assert.ok(prompt.startsWith('\n\nInfrastructure (corp.example): the user works'));
  assert.ok(prompt.includes('Web pages: Почта: https://mail.corp.example; Хранилище: https://storage.corp.example.'));
  assert.equal(prompt.split('\n- ').length, 9);

  state.signedIn = false;
  assert.deepEqual(tools.prepare(), []);
  assert.equal(tools.has('calendar_list_events'), false);
  assert.ok(tools.prompt().startsWith('\n\nInfrastructure (corp.example): the user is not signed in'));
  assert.equal(setup({ infra: { configured: false } }).tools.prompt(), '');
});

test('current_datetime gives the local and UTC moment', async () => {
  const { tools } = setup();
  const now = await tools.execute('current_datetime', {});
  assert.match(now.local_time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
  assert.ok(Math.abs(Date.parse(now.local_time) - Date.parse(now.utc_time)) < 2000);
  assert.ok(['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'].includes(now.weekday));
});

test('a change shows its card and sends nothing until confirmed, nothing at all when declined', async () => {
  let release;
  const waiting = new Promise((r) => (release = r));
  const { tools, zarn, cards } = setup({
    routes: { 'calendar DELETE /events/e1/': { status: 204, data: '' } },
    decide: () => waiting,
  });
  const running = tools.execute('calendar_delete_event', { id: 'e1' });
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(cards.length, 1);
  assert.equal(zarn.calls.length, 0);
  assert.deepEqual(cards[0], {
    tool: 'calendar_delete_event', args: { id: 'e1' }, service: 'Календарь', operation: 'Удалить событие',
    details: 'Событие: e1',
  });
  release(true);
  assert.deepEqual(await running, { deleted: 'e1' });
  assert.deepEqual(zarn.calls, [{ service: 'calendar', method: 'DELETE', path: '/events/e1/', query: { scope_delete: 'all' }, body: null }]);

  const declined = setup({ decide: () => false });
  const answer = await declined.tools.execute('calendar_delete_event', { id: 'e2' });
  assert.deepEqual(answer, { declined: true, message: 'The user declined this action. Do not run it again; ask the user what to change.' });
  assert.equal(declined.zarn.calls.length, 0);
  // The messenger's change waits for its own card too.
  const quiet = await declined.tools.execute('messenger_send', { jid: 'a@corp.example', text: 'hi' });
  assert.equal(quiet.declined, true);
  assert.equal(declined.zarn.calls.length, 0);
  assert.equal(declined.cards[1].service, 'Мессенджер');
});

test('one card per identical change and request', async () => {
  const jmap = fakeJmap();
  const { tools, cards } = setup({ routes: jmap.routes });
  const letter = { to: ['anna@corp.example'], subject: 'Plan', text: 'Hello' };
  await tools.execute('mail_send', letter);
  await tools.execute('mail_send', { ...letter });
  assert.equal(cards.length, 1);
  await tools.execute('mail_send', { ...letter, subject: 'Plan 2' });
  assert.equal(cards.length, 2);
  tools.prepare();
  await tools.execute('mail_send', letter);
  assert.equal(cards.length, 3);
  assert.equal(cards[0].details, 'Кому: anna@corp.example\nТема: Plan\n\nHello');
});

test('status failures name the service', async () => {
  const { tools } = setup({
    routes: {
      'calendar GET /api/dashboard/events/': { status: 403, data: { detail: 'no' } },
      'contacts GET /contacts/': { status: 502, data: '<html><body><h1>Bad</h1>\n\n<p>' + 'x'.repeat(500) + '</p></body></html>' },
      'webinar GET /history': { status: 500, data: { error: 'down' } },
    },
  });
  await assert.rejects(tools.execute('calendar_list_events', { start: '2026-10-27T00:00:00Z', end: '2026-10-28T00:00:00Z' }),
    { message: 'Календарь: доступ запрещён (403)' });
  await assert.rejects(tools.execute('contacts_search', {}), (e) => {
    assert.ok(e.message.startsWith('Контакты: 502  Bad xxx'), e.message.slice(0, 40));
    assert.equal(e.message.length, 'Контакты: 502 '.length + 401);
    assert.ok(e.message.endsWith('…'));
    return true;
  });
  await assert.rejects(tools.execute('webinar_list_recordings', {}), { message: 'Вебинар: 500 {"error":"down"}' });
  await assert.rejects(tools.execute('calendar_list_events', { start: 'tomorrow', end: 'x' }), { message: 'start: not a date: tomorrow' });
});

test('events come sorted by their moment, whatever their offsets, before the cut', async () => {
  const events = [];
  for (let i = 0; i < 75; i++) {
    // Alternate notations of the same clock: UTC and +03:00.
    const ms = Date.UTC(2026, 9, 27, 0, 0) + (74 - i) * 3600e3;
    const start = i % 2 ? new Date(ms).toISOString() : new Date(ms + 3 * 3600e3).toISOString().replace('Z', '+03:00');
    events.push({ id: 'e' + i, title: 't' + i, start_time: start, description: 'd'.repeat(400) });
  }
  const { tools, zarn } = setup({ routes: { 'calendar GET /api/dashboard/events/': { status: 200, data: { results: events } } } });
  const r = await tools.execute('calendar_list_events', { start: '2026-10-27T00:00:00+03:00', end: '2026-11-03T00:00:00+03:00', search: '' });
  assert.equal(r.count, 75);
  assert.equal(r.events.length, 60);
  assert.equal(r.events[0].id, 'e74');
  for (let i = 1; i < r.events.length; i++) assert.ok(Date.parse(r.events[i - 1].start_time) <= Date.parse(r.events[i].start_time));
  assert.equal(r.events[0].description.length, 301);
  assert.deepEqual(zarn.calls[0].query, { start_date: '2026-10-26T21:00:00.000Z', end_date: '2026-11-02T21:00:00.000Z' });
  // Times that do not parse go last.
  assert.deepEqual([{ start_time: undefined }, { start_time: '2026-01-01T00:00:00Z' }].sort(byStart).map((e) => e.start_time),
    ['2026-01-01T00:00:00Z', undefined]);
});

test('event bodies: default type, an hour long, addresses only', async () => {
  const { tools, zarn } = setup({
    routes: {
      'calendar POST /events/': (p) => ({ status: 201, data: { id: 'n1', ...p.body, user: { email: 'me@corp.example' }, contacts: [{ email: 'a@corp.example', status_invitation: 'pending' }] } }),
      'calendar PATCH /events/n1/': (p) => ({ status: 200, data: { id: 'n1', ...p.body } }),
    },
  });
  const r = await tools.execute('calendar_create_event', {
    title: 'Review', start: '2026-10-27T15:00:00+03:00', participants: ['"Anna P" <a@corp.example>'],
  });
  assert.deepEqual(zarn.calls[0].body, {
    event_type: 'work', title: 'Review', start_time: '2026-10-27T12:00:00.000Z',
    contacts: [{ email: 'a@corp.example' }], end_time: '2026-10-27T13:00:00.000Z',
  });
  assert.equal(r.created.organizer, 'me@corp.example');
  assert.deepEqual(r.created.participants, ['a@corp.example · pending']);
  await tools.execute('calendar_create_event', { title: 'Day', start: '2026-10-27', all_day: true });
  assert.equal('end_time' in zarn.calls[1].body, false);
  await tools.execute('calendar_update_event', { id: 'n1', place: 'Room 2' });
  assert.deepEqual(zarn.calls[2].body, { place: 'Room 2' });
  await assert.rejects(tools.execute('calendar_create_event', { title: 'X', start: '2026-10-27T15:00:00Z', participants: ['Anna'] }),
    { message: 'not an e-mail address: Anna' });
});

test('helpers: addresses, lists inside answers, dates', () => {
  assert.deepEqual(address(' "Anna Petrova" <anna@corp.example> '), { name: 'Anna Petrova', email: 'anna@corp.example' });
  assert.deepEqual(address('anna@corp.example'), { email: 'anna@corp.example' });
  assert.throws(() => address('anna'), { message: 'not an e-mail address: anna' });
  assert.throws(() => address('a@b@c'), { message: 'not an e-mail address: a@b@c' });
  assert.deepEqual(items({ results: { data: [1] } }), [1]);
  assert.deepEqual(items({ count: 3 }), []);
  assert.deepEqual(items({ values: {}, files: [2] }), [2]);
  assert.equal(iso('2026-10-27T15:00:00+03:00', 'x'), '2026-10-27T12:00:00.000Z');
  assert.equal(iso('', 'x'), undefined);
  assert.throws(() => iso('soon', 'end'), { message: 'end: not a date: soon' });
});

// A JMAP server in miniature: one account, four folders, letters by id.
function fakeJmap({ submission = 'ok' } = {}) {
  const mailboxes = [
    { id: 'mb-in', name: 'Входящие', role: 'inbox', unreadEmails: 1, totalEmails: 2 },
    { id: 'mb-dr', name: 'Черновики', role: 'drafts' },
    { id: 'mb-se', name: 'Отправленные', role: 'sent' },
    { id: 'mb-pr', name: 'Projects', role: null },
  ];
  const letters = {
    m1: { id: 'm1', subject: 'RE: Report', from: [{ name: 'Anna', email: 'anna@corp.example' }], to: [{ email: 'me@corp.example' }],
      receivedAt: '2026-10-27T09:00:00Z', preview: 'p'.repeat(300), keywords: {}, hasAttachment: true, messageId: ['<m1@corp>'],
      textBody: [{ partId: '1' }, { partId: '2' }], bodyValues: { 1: { value: 'Hello\n\n\n\n\nthere' }, 2: { value: 'second' } },
      attachments: [{ name: 'a.pdf' }, { type: 'x' }] },
    m2: { id: 'm2', subject: 'Report', from: [{ email: 'bob@corp.example' }], to: [], receivedAt: '2026-10-26T09:00:00Z',
      keywords: { $seen: true }, textBody: [], htmlBody: [{ partId: 'h' }], bodyValues: { h: { value: '<p>Only <b>HTML</b></p>' } } },
  };
  const requests = [];
  const run = ([method, args, tag]) => {
    switch (method) {
      case 'Mailbox/get': return [method, { list: mailboxes }, tag];
      case 'Email/query': return [method, { ids: ['m1', 'm2'], total: 2 }, tag];
      case 'Email/get': return [method, { list: (args.ids || ['m1', 'm2']).map((id) => letters[id]).filter(Boolean) }, tag];
      case 'Identity/get': return [method, { list: [{ id: 'id-other', email: 'other@corp.example' }, { id: 'id-me', name: 'Me', email: 'ME@corp.example' }] }, tag];
      case 'Email/set': return [method, { created: { draft: { id: 'new1' } } }, tag];
      case 'EmailSubmission/set':
        if (submission === 'refused') return [method, { notCreated: { send: { type: 'forbiddenFrom', description: 'not yours' } } }, tag];
        if (submission === 'silent') return [method, {}, tag];
        return [method, { created: { send: { id: 's1' } } }, tag];
      default: return ['error', { type: 'unknownMethod' }, tag];
    }
  };
  return {
    requests,
    routes: {
      'mail GET /.well-known/jmap': () => {
        requests.push('session');
        return { status: 200, data: { primaryAccounts: { 'urn:ietf:params:jmap:mail': 'acc1' }, accounts: { acc1: {} }, username: 'me@corp.example' } };
      },
      'mail POST /jmap': (p) => {
        requests.push(p.body);
        const calls = p.body.methodCalls;
        if (submission === 'omitted') return { status: 200, data: { methodResponses: calls.filter((c) => c[0] !== 'EmailSubmission/set').map(run) } };
        return { status: 200, data: { methodResponses: calls.map(run) } };
      },
    },
  };
}

test('mail is listed, searched and read over JMAP', async () => {
  const jmap = fakeJmap();
  const { tools } = setup({ routes: jmap.routes });
  const folders = await tools.execute('mail_list_mailboxes', {});
  assert.deepEqual(folders[0], { id: 'mb-in', name: 'Входящие', role: 'inbox', unreadEmails: 1, totalEmails: 2 });
  assert.deepEqual(folders[3], { id: 'mb-pr', name: 'Projects' });

  const found = await tools.execute('mail_search', { mailbox: 'Sent', unread_only: true, limit: 100 });
  const [query, get] = jmap.requests.at(-1).methodCalls;
  assert.deepEqual(query[1].filter, { inMailbox: 'mb-se', notKeyword: '$seen' });
  assert.equal(query[1].limit, 30);
  assert.deepEqual(get[1]['#ids'], { resultOf: 'q', name: 'Email/query', path: '/ids' });
  assert.equal(found.total, 2);
  assert.deepEqual(found.letters[0], {
    id: 'm1', subject: 'RE: Report', from: 'Anna <anna@corp.example>', to: 'me@corp.example',
    date: '2026-10-27T09:00:00Z', unread: true, attachments: true, preview: 'p'.repeat(200) + '…',
  });
  assert.equal(found.letters[1].unread, false);
  await tools.execute('mail_search', { query: 'report', limit: 0 });
  assert.deepEqual(jmap.requests.at(-1).methodCalls[0][1].filter, { text: 'report' });
  assert.equal(jmap.requests.at(-1).methodCalls[0][1].limit, 10);
  await tools.execute('mail_search', {});
  assert.deepEqual(jmap.requests.at(-1).methodCalls[0][1].filter, { inMailbox: 'mb-in' });
  await assert.rejects(tools.execute('mail_search', { mailbox: 'Архив' }),
    { message: 'Почта: нет папки «Архив». Папки: Входящие, Черновики, Отправленные, Projects' });

  const read = await tools.execute('mail_read', { id: 'm1' });
  assert.deepEqual(read, {
    id: 'm1', subject: 'RE: Report', from: 'Anna <anna@corp.example>', to: 'me@corp.example',
    date: '2026-10-27T09:00:00Z', attachments: ['a.pdf'], text: 'Hello\n\nthere\n\nsecond',
  });
  assert.match((await tools.execute('mail_read', { id: 'm2' })).text, /Only\s+HTML/);
  await assert.rejects(tools.execute('mail_read', { id: 'zz' }), { message: 'Почта: письмо не найдено' });
  // One session per request; a new request fetches it again.
  assert.equal(jmap.requests.filter((r) => r === 'session').length, 1);
  tools.prepare();
  await tools.execute('mail_list_mailboxes', {});
  assert.equal(jmap.requests.filter((r) => r === 'session').length, 2);
});

test('a letter is sent as a draft and its submission, and only the server says it went', async () => {
  const jmap = fakeJmap();
  const { tools } = setup({ routes: jmap.routes });
  const sent = await tools.execute('mail_send', { to: ['Anna <anna@corp.example>'], cc: ['bob@corp.example'], text: 'Done', reply_to_id: 'm2' });
  assert.deepEqual(sent, { sent: true, to: ['Anna <anna@corp.example>'], subject: 'Re: Report' });
  const last = jmap.requests.at(-1);
  assert.deepEqual(last.using, ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail', 'urn:ietf:params:jmap:submission']);
  const [set, submit] = last.methodCalls;
  assert.deepEqual(set[1].create.draft.from, [{ name: 'Me', email: 'ME@corp.example' }]);
  assert.deepEqual(set[1].create.draft.mailboxIds, { 'mb-dr': true });
  assert.deepEqual(set[1].create.draft.cc, [{ email: 'bob@corp.example' }]);
  assert.deepEqual(submit[1].create.send, { emailId: '#draft', identityId: 'id-me' });
  assert.deepEqual(submit[1].onSuccessUpdateEmail, { '#send': { 'mailboxIds/mb-dr': null, 'mailboxIds/mb-se': true, 'keywords/$draft': null } });
  const replyOnRe = await tools.execute('mail_send', { to: ['a@corp.example'], text: 'x', reply_to_id: 'm1' });
  assert.equal(replyOnRe.subject, 'RE: Report');
  assert.deepEqual(jmap.requests.at(-1).methodCalls[0][1].create.draft.inReplyTo, ['<m1@corp>']);
  await assert.rejects(tools.execute('mail_send', { to: [], text: 'x' }), { message: 'mail_send: no recipients' });

  const refused = setup({ routes: fakeJmap({ submission: 'refused' }).routes });
  await assert.rejects(refused.tools.execute('mail_send', { to: ['a@corp.example'], text: 'x' }), { message: 'Почта: forbiddenFrom: not yours' });
  // No answer to the submission, or one without the letter: not reported as sent.
  for (const submission of ['omitted', 'silent']) {
    const quiet = setup({ routes: fakeJmap({ submission }).routes });
    await assert.rejects(quiet.tools.execute('mail_send', { to: ['a@corp.example'], text: 'x' }),
      { message: 'Почта: сервер не подтвердил отправку письма' });
  }
});

test('storage: listing, reading, uploading, links', async () => {
  names.clear();
  const files = Array.from({ length: 25 }, (_, i) => ({ id: 'f' + i, name_file: 'file' + i + '.txt', size: i, junk: 1 }));
  const { tools, zarn, cards } = setup({
    routes: {
      'storage GET /storage/list-personal/': { status: 200, data: { results: { count: 120, data: files } } },
      'storage POST /storage/list/secondary-fields/': { status: 200, data: { f0: { updated_at: 'yesterday', created_by: { first_name: 'Anna', last_name: 'P' } } } },
      'storage GET /storage/list-working/': { status: 200, data: { count: 0, results: [] } },
      read: (p) => (p.id === 'img' ? { name: 'p.jpg', size: 9, kind: 'image', data: 'data:image/jpeg;base64,AA' }
        : p.id === 'scan' ? { name: 'scan.pdf', size: 5, kind: 'file', note: 'no text found (a scanned document?)' }
          : { name: p.name, size: 3, kind: 'text', text: 'abc', truncated: false }),
      upload: { status: 201, data: { id: 'u1', name_file: 'report.md' } },
      'storage POST /storage/action/set_public_file/': (p) => ({ status: 200, data: { file_url: p.body.ids[0] === 'abs' ? 'https://cdn.example/x' : '/public/abc' } }),
      'storage POST /storage/send_to_rb/': (p) => ({ status: p.body.ids[0] === 'gone' ? 204 : 202, data: '' }),
    },
  });
  const listed = await tools.execute('storage_list_files', {});
  assert.deepEqual(zarn.calls[0].query, { search: '', page: 1, page_size: 25 });
  assert.deepEqual(zarn.calls[1].body.ids.length, 25);
  assert.equal(listed.count, 120);
  assert.deepEqual(listed.files[0], { id: 'f0', name_file: 'file0.txt', size: 0, updated_at: 'yesterday', owner: 'Anna P' });
  const empty = await tools.execute('storage_list_files', { section: 'working' });
  assert.equal(empty.count, 0);
  assert.equal(zarn.calls.length, 3);

  assert.deepEqual(await tools.execute('storage_read_file', { id: 'f3', name: 'file3.txt' }), { name: 'file3.txt', size: 3, text: 'abc' });
  assert.deepEqual(await tools.execute('storage_read_file', { id: 'img', name: 'p.jpg' }), { name: 'p.jpg', size: 9, image: 'data:image/jpeg;base64,AA' });
  assert.deepEqual(await tools.execute('storage_read_file', { id: 'scan', name: 'scan.pdf' }), { name: 'scan.pdf', size: 5, error: 'no text found (a scanned document?)' });

  attachmentNames.set('att-2', 'photo.png');
  const up = await tools.execute('storage_upload', { name: 'report.md', text: '# Report', section: 'available', folder_id: 'f1' });
  assert.deepEqual(up, { uploaded: true, id: 'u1', name: 'report.md', section: 'available' });
  assert.deepEqual(zarn.calls.at(-1), { upload: { partition: 'per', parent: 'f1', name: 'report.md', text: '# Report' } });
  assert.equal(cards.at(-1).details, 'Файл: report.md\nКуда: available / file1.txt\n\n# Report');
  await tools.execute('storage_upload', { attachment_id: 'att-2', section: 'working' });
  assert.equal(cards.at(-1).details, 'Файл: photo.png\nКуда: Рабочие файлы');
  await assert.rejects(tools.execute('storage_upload', {}), { message: 'pass attachment_id or text' });

  const link = await tools.execute('storage_share_link', { id: 'f2', password: 'p4ss', expires: '7d' });
  assert.deepEqual(link, { link: 'https://storage.corp.example/public/abc?check=true', expires: '7d', password: true });
  assert.equal(cards.at(-1).details, 'Файл: file2.txt\nСрок: 7 дней\nПароль: ••••••');
  assert.ok(!cards.some((c) => c.details.includes('p4ss')));
  await tools.execute('storage_share_link', { id: 'f2', one_time: true, expires: '7d' });
  assert.equal(zarn.calls.at(-1).body.expiration, '-1');
  assert.equal(cards.at(-1).details, 'Файл: file2.txt\nСрок: 7 дней\nОдноразовая: да');
  assert.equal((await tools.execute('storage_share_link', { id: 'abs' })).link, 'https://cdn.example/x');

  assert.deepEqual(await tools.execute('storage_delete', { ids: ['f1', 'f2'] }), { moving_to_trash: 2, message: 'Started; large folders take a while' });
  await assert.rejects(tools.execute('storage_delete', { ids: ['gone'] }), { message: 'Хранилище: файлы не найдены' });
});

test('contacts, meetings and the remaining storage changes send what the services expect', async () => {
  names.clear();
  const contacts = Array.from({ length: 45 }, (_, i) => ({ id: 'c' + i, first_name: 'N' + i, email: i ? '' : 'n0@corp.example' }));
  const { tools, zarn } = setup({
    routes: {
      'contacts GET /contacts/': { status: 200, data: contacts },
      'contacts POST /contacts/': (p) => ({ status: 201, data: { id: 'c9', ...p.body, extra: 1 } }),
      'webinar POST /getUrlNewRoom': { status: 200, data: 'https://meet.corp.example/r/abc' },
      'webinar GET /history': { status: 200, data: Array.from({ length: 45 }, (_, i) => i) },
      'storage POST /storage/list/path/': { status: 200, data: { f1: { path: [{ name: 'Docs' }, { name: 'Q3' }], size: 1 } } },
      'storage POST /storage/list/size/': { status: 200, data: { f1: { size: 2048 } } },
      'storage POST /storage/list/secondary-fields/': { status: 500, data: 'down' },
      'storage POST /storage/list/is-public/': { status: 200, data: { f1: { is_public: true } } },
      'storage POST /storage/list/share-users/': { status: 200, data: { f1: { share_users: [{ username: 'bob' }] } } },
      'storage POST /storage/action/move/': { status: 200, data: {} },
      'storage POST /storage/action/copy/': { status: 202, data: '' },
      'storage POST /storage/add_dir/': { status: 201, data: { id: 'd1' } },
      'storage PUT /storage/update/f1/': { status: 200, data: {} },
    },
  });
  const found = await tools.execute('contacts_search', {});
  assert.deepEqual(zarn.calls[0].query, {});
  assert.equal(found.count, 45);
  assert.equal(found.contacts.length, 40);
  assert.deepEqual(found.contacts[0], { id: 'c0', email: 'n0@corp.example', name: 'N0' });
  await tools.execute('contacts_search', { query: 'anna', favorites_only: true });
  assert.deepEqual(zarn.calls[1].query, { search: 'anna', is_favorite: 'true' });
  const created = await tools.execute('contacts_create', { first_name: 'Anna', last_name: '', email: 'a@corp.example' });
  assert.deepEqual(zarn.calls[2].body, { first_name: 'Anna', email: 'a@corp.example' });
  assert.deepEqual(created, { created: { id: 'c9', first_name: 'Anna', email: 'a@corp.example' } });

  const meeting = await tools.execute('webinar_create_meeting', {});
  assert.match(meeting.room, /^[A-Za-z0-9]{16}$/);
  assert.deepEqual(zarn.calls[3].body, { roomName: meeting.room, noConfirmMode: true });
  assert.equal(meeting.link, 'https://meet.corp.example/r/abc');
  assert.equal((await tools.execute('webinar_list_recordings', {})).length, 30);

  names.set('f1', 'plan.docx');
  const info = await tools.execute('storage_file_info', { ids: ['f1'] });
  assert.deepEqual(info, [{ id: 'f1', name: 'plan.docx', size: 2048, is_public: true, path: 'Docs / Q3', shared_with: ['bob'] }]);

  assert.deepEqual(await tools.execute('storage_move', { ids: ['f1'], section: 'working' }), { moved: 1, section: 'working', folder_id: null });
  assert.deepEqual(zarn.calls.at(-1).body, { ids: ['f1'], parent: '', type_dir: 'working' });
  assert.deepEqual(await tools.execute('storage_copy', { ids: ['f1', 'f2'] }), { copying: 2, message: 'Copying started; large folders take a while' });
  const folder = await tools.execute('storage_create_folder', { name: 'New', section: 'recent', folder_id: 'p1' });
  assert.deepEqual(zarn.calls.at(-1).body, { name_file: 'New', is_dir: true, type_file: 'folder', partition: 'per', parent: 'p1' });
  assert.deepEqual(folder, { created: true, name: 'New', section: 'recent', id: 'd1' });
  await tools.execute('storage_rename', { id: 'f1', name: 'plan-v2.docx' });
  assert.equal(tools.details('storage_delete', { ids: ['f1', 'x9'] }), 'Файл: plan-v2.docx, x9');
});
