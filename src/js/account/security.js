// The security pane: the hub, the PGP keys (made or imported here with OpenPGP.js, kept by the
// native side) and the sign-on server's active sessions.
import { $, api, ask, ctx, el, errText, invoke, kc, t, toast, toastError, userEmail, userName } from './shared.js';

let openpgp = null;
const lib = async () => (openpgp ||= await import('../../vendor/openpgp.min.mjs'));
let keys = { publicKey: null, privateKey: null, passphrase: null };
const form = { mode: 'generate', armored: '' };

const ALGOS = { rsaEncryptSign: 'RSA', rsaEncrypt: 'RSA', rsaSign: 'RSA', eddsaLegacy: 'EdDSA',
  ed25519: 'Ed25519', ed448: 'Ed448', ecdsa: 'ECDSA', ecdh: 'ECDH', x25519: 'X25519', x448: 'X448',
  dsa: 'DSA', elgamal: 'ElGamal' };

function view(name) {
  for (const v of ['hub', 'pgp', 'sessions']) $('#sec-' + v).hidden = v !== name;
  $('#main').scrollTop = 0;
  if (name === 'pgp') drawPgp();
  if (name === 'sessions') loadSessions();
}

export async function loadSecurity() {
  view('hub');
  try {
    const k = await invoke('account_pgp', { op: 'get' });
    $('#hub-pgp-state').textContent = k.publicKey ? t('Ключи на этом устройстве') : t('На этом устройстве ключей нет');
  } catch (e) {}
  $('#hub-sessions-state').textContent = '';
  try {
    const list = await fetchSessions();
    $('#hub-sessions-state').textContent = t('Активных сессий: {0}', list.length);
  } catch (e) {}
}

const fmtTime = (d) => d.toLocaleString(window.vkI18n.lang || 'ru');

async function drawPgp() {
  try {
    keys = await invoke('account_pgp', { op: 'get' });
  } catch (e) {
    return;
  }
  $('#pgp-actions').hidden = !keys.publicKey;
  $('#pgp-export-private').disabled = !keys.privateKey;
  $('#pgp-new').textContent = keys.publicKey ? t('Создать новые ключи') : t('Создать ключи');
  const box = $('#pgp-status');
  box.textContent = '';
  if (!keys.publicKey) {
    box.append(el('span', { class: 'badge grey' }, t('На этом устройстве ключей нет')));
    return;
  }
  box.append(el('span', { class: 'badge ok' }, '✓ ' + t('Ключи на этом устройстве')));
  try {
    const pg = await lib();
    const key = await pg.readKey({ armoredKey: keys.publicKey });
    const info = key.getAlgorithmInfo();
    let algo = ALGOS[info.algorithm] || String(info.algorithm).toUpperCase();
    if (info.bits) algo += ' ' + info.bits;
    if (info.curve) algo += ' ' + info.curve;
    let expiry = null;
    try {
      const x = await key.getExpirationTime();
      if (x instanceof Date && isFinite(x)) expiry = x;
    } catch (e) {}
    const fp = key.getFingerprint().toUpperCase().match(/.{1,4}/g).join(' ');
    const rows = [
      [t('Владелец'), key.getUserIDs().join(', ') || '—'],
      [t('Отпечаток'), el('code', {}, fp)],
      [t('Алгоритм'), algo],
      [t('Создан'), fmtTime(key.getCreationTime())],
      [t('Действует до'), expiry ? fmtTime(expiry) : t('Бессрочно')],
      [t('Закрытый ключ'), keys.privateKey ? t('есть') : t('нет')],
    ];
    const dl = el('dl', {});
    for (const [k, v] of rows) dl.append(el('dt', {}, k), el('dd', {}, v));
    box.append(dl);
  } catch (e) {
    box.append(el('p', { class: 'error' }, t('Открытый ключ не удалось прочитать')));
  }
}

function openPgpForm(mode) {
  form.mode = mode;
  const gen = mode === 'generate';
  $('#pgp-form').reset();
  $('#pgp-form').hidden = false;
  $('#pgp-error').textContent = $('#pgp-busy').textContent = '';
  $('#pgp-form-title').textContent = gen ? t('Новая пара ключей') : t('Импорт закрытого ключа');
  $('#pgp-form-hint').textContent = gen
    ? t('RSA 4096 бит. Запомните пароль: без него ключи не восстановить.')
    : t('Введите пароль, которым защищён импортируемый ключ.');
  $('#pgp-repeat-row').hidden = !gen;
  $('#pgp-submit').textContent = gen ? t('Создать и отправить') : t('Импортировать и отправить');
  $('#pgp-pass').focus();
}

const busy = (text) => {
  $('#pgp-busy').textContent = '';
  $('#pgp-busy').append(el('span', { class: 'spinner' }), ' ' + text);
};
export const uploadPublic = (armored) => api('ssopwa', 'POST', '/api/pgp-keys/', { public_key: armored });

// The key size is a parameter only so that the self-test and the page tests stay quick.
export async function makeKeys(mode, password, armored, rsaBits = window.__PGP_TEST_BITS || 4096) {
  const pg = await lib();
  if (mode === 'generate') {
    const id = {};
    if (userName()) id.name = userName();
    if (userEmail()) id.email = userEmail();
    const r = await pg.generateKey({ type: 'rsa', rsaBits, userIDs: [id], passphrase: password, format: 'armored' });
    return { publicKey: r.publicKey, privateKey: r.privateKey };
  }
  const key = await pg.readPrivateKey({ armoredKey: armored });
  try {
    await pg.decryptKey({ privateKey: key, passphrase: password });
  } catch (e) {
    throw new Error(t('Неверный пароль ключа'));
  }
  return { publicKey: key.toPublic().armor(), privateKey: armored };
}

$('#pgp-form').onsubmit = async (e) => {
  e.preventDefault();
  const pass = $('#pgp-pass').value;
  const gen = form.mode === 'generate';
  if (pass.length < 8) return ($('#pgp-error').textContent = t('Пароль должен быть не короче 8 символов'));
  if (gen && $('#pgp-repeat').value !== pass) return ($('#pgp-error').textContent = t('Пароли не совпадают'));
  $('#pgp-error').textContent = '';
  $('#pgp-submit').disabled = true;
  busy(gen ? t('Создаём ключи… это может занять до минуты') : t('Проверяем ключ…'));
  try {
    const made = await makeKeys(form.mode, pass, form.armored);
    busy(t('Отправляем открытый ключ…'));
    await uploadPublic(made.publicKey);
    await invoke('account_pgp', { op: 'set', publicKey: made.publicKey, privateKey: made.privateKey, passphrase: pass });
    $('#pgp-form').hidden = true;
    toast(gen ? t('Ключи созданы и отправлены') : t('Ключ импортирован и отправлен'));
    drawPgp();
  } catch (err) {
    $('#pgp-error').textContent = errText(err);
  }
  $('#pgp-submit').disabled = false;
  $('#pgp-busy').textContent = '';
};
$('#pgp-cancel').onclick = () => ($('#pgp-form').hidden = true);
$('#pgp-eye').onclick = () => {
  const type = $('#pgp-pass').type === 'password' ? 'text' : 'password';
  $('#pgp-pass').type = $('#pgp-repeat').type = type;
};
$('#pgp-new').onclick = async () => {
  if (keys.publicKey && !(await ask(t('Текущие ключи на этом устройстве будут заменены новыми. Продолжить?'), t('Продолжить')))) return;
  openPgpForm('generate');
};
$('#pgp-import').onclick = () => $('#pgp-file').click();
$('#pgp-file').onchange = async () => {
  const file = $('#pgp-file').files[0];
  $('#pgp-file').value = '';
  if (!file) return;
  const text = await file.text();
  if (!text.includes('-----BEGIN PGP PRIVATE KEY BLOCK-----')) return toast(t('В файле нет закрытого ключа PGP'), true);
  form.armored = text;
  openPgpForm('import');
};
$('#pgp-sync').onclick = async () => {
  $('#pgp-sync').disabled = true;
  try {
    toast(await invoke('mirelo_sync_keys'));
  } catch (e) {
    toastError(e);
  }
  $('#pgp-sync').disabled = false;
  drawPgp();
};
$('#pgp-copy').onclick = async () => {
  try {
    await navigator.clipboard.writeText(keys.publicKey);
    toast(t('Открытый ключ скопирован'));
  } catch (e) {
    toastError(e);
  }
};
async function saveKey(name, text) {
  try {
    const path = await invoke('account_save_text', { name, text });
    if (path) toast(t('Сохранено: {0}', path));
  } catch (e) {
    toastError(e);
  }
}
$('#pgp-export-public').onclick = () => saveKey('public-key.asc', keys.publicKey);
$('#pgp-export-private').onclick = () => saveKey('private-key.asc', keys.privateKey);
$('#pgp-upload').onclick = async () => {
  try {
    await uploadPublic(keys.publicKey);
    toast(t('Открытый ключ отправлен на сервер'));
  } catch (e) {
    toastError(e);
  }
};
$('#pgp-clear').onclick = async () => {
  if (!(await ask(t('Удалить ключи с этого устройства? Без закрытого ключа зашифрованные сообщения здесь не прочитать.')))) return;
  try {
    await invoke('account_pgp', { op: 'clear' });
    toast(t('Ключи удалены с этого устройства'));
  } catch (e) {
    toastError(e);
  }
  drawPgp();
};
$('#pw-admin').onclick = async () => {
  const address = ctx.mail || (ctx.host ? 'https://mail.' + ctx.host : '');
  if (!address) return;
  const domain = new URL(address).hostname.replace(/^mail\./, '');
  try {
    await invoke('account_open_url', { url: address + '/dashboard/mail?compose=true&to=' + encodeURIComponent('password@' + domain) + '&reset=true' });
    toast(t('Письмо администратору открыто в почте'));
  } catch (e) {
    toastError(e);
  }
};

// Sessions.
export async function fetchSessions() {
  let list = [];
  try {
    const devices = await kc('GET', '/account/sessions/devices');
    for (const d of Array.isArray(devices) ? devices : [])
      for (const s of d.sessions || [])
        list.push({ ...s, os: s.os || d.os, osVersion: s.osVersion || d.osVersion, device: d.device, mobile: d.mobile });
  } catch (e) {
    if (e.status !== 404) throw e;
    const r = await kc('GET', '/account/sessions');
    list = Array.isArray(r) ? r : [];
  }
  return list.sort((a, b) => (b.current ? 1 : 0) - (a.current ? 1 : 0) || (b.lastAccess || 0) - (a.lastAccess || 0));
}

const when = (s) => (s ? fmtTime(new Date(s * 1000)) : '—');
async function loadSessions() {
  const box = $('#sess-list');
  box.textContent = '';
  box.append(el('div', { class: 'card loading' }), el('div', { class: 'card loading' }));
  $('#sess-state').textContent = '';
  $('#sess-others').disabled = true;
  let list;
  try {
    list = await fetchSessions();
  } catch (e) {
    box.textContent = '';
    box.append(el('p', { class: 'error' }, errText(e)));
    if (e.status === 401 || e.status === 403) $('#sess-state').textContent = t('Нужна роль manage-account в Keycloak');
    return;
  }
  box.textContent = '';
  $('#hub-sessions-state').textContent = t('Активных сессий: {0}', list.length);
  if (!list.length) box.append(el('p', { class: 'state' }, t('Активных сессий нет')));
  for (const s of list) {
    const system = [s.os, s.osVersion].filter((x) => x && x !== 'Other' && x !== 'Unknown').join(' ');
    const title = [s.browser && s.browser !== 'Other/Unknown' ? s.browser : '', system].filter((x) => x).join(' · ') || t('Неизвестное устройство');
    const head = el('b', {}, title);
    if (s.current) head.append(' ', el('span', { class: 'badge ok' }, t('Текущая')));
    const line = [s.ipAddress ? 'IP ' + s.ipAddress : '', t('Последняя активность') + ': ' + when(s.lastAccess), t('Начата') + ': ' + when(s.started)].filter((x) => x).join(' · ');
    const row = el('div', { class: 'card session', 'data-current': s.current ? '1' : '0' },
      el('span', { class: 'ico' }, s.mobile ? '📱' : '🖥'), el('div', { class: 'grow' }, head, el('div', { class: 'state' }, line),
        s.clients && s.clients.length ? el('div', { class: 'state' }, t('Приложения') + ': ' + s.clients.map((c) => c.clientName || c.clientId).join(', ')) : null));
    if (!s.current) {
      const end = el('button', { class: 'danger end', onclick: async () => {
        if (!(await ask(t('Завершить эту сессию?'), t('Завершить')))) return;
        end.disabled = true;
        try {
          await kc('DELETE', '/account/sessions/' + encodeURIComponent(s.id));
          toast(t('Сессия завершена'));
        } catch (e) {
          toastError(e);
        }
        loadSessions();
      } }, t('Завершить'));
      row.append(end);
    }
    box.append(row);
  }
  $('#sess-others').disabled = !list.some((s) => !s.current);
}
$('#sess-refresh').onclick = () => loadSessions();
$('#sess-others').onclick = async () => {
  if (!(await ask(t('Завершить все сессии, кроме текущей?'), t('Завершить')))) return;
  try {
    await kc('DELETE', '/account/sessions');
    toast(t('Остальные сессии завершены'));
  } catch (e) {
    toastError(e);
  }
  loadSessions();
};
$('#tile-pgp').onclick = () => view('pgp');
$('#tile-sessions').onclick = () => view('sessions');
for (const b of document.querySelectorAll('#sec-pgp .back, #sec-sessions .back'))
  b.onclick = (e) => {
    e.preventDefault();
    view('hub');
  };
export { view as securityView };
