// The account page: start-up, context, navigation, embedding, and the general and notification
// panes. The security and theme panes live in their own modules.
import { cropAvatar } from '../shared/crop-avatar.js';
import { $, EMBED, HOST, PLATFORM_LANGS, PLATFORM_LANGS_OPEN, api, ask, ctx, el, errText,
  invoke, kc, lang, normLang, onEvent, t, toast, toastError, userEmail, userName } from './shared.js';
import { loadSecurity } from './security.js';
import { loadTheme, computeSavedLook, saveSettings } from './theme.js';
import { selfTest } from './self-test.js';

const PANES = ['general', 'notifications', 'security', 'theme'];
const loaded = new Set();
let active = 'general';

async function refreshContext() {
  ctx.ctxError = 'account_context: waiting';
  try {
    const r = await Promise.race([
      invoke('account_context'),
      new Promise((_, no) => setTimeout(() => no(new Error('account_context: timeout 20 s')), 20000)),
    ]);
    Object.assign(ctx, r);
    ctx.ctxError = '';
  } catch (e) {
    ctx.ctxError = errText(e);
  }
  ctx.signedIn = !!(ctx.profile && ctx.profile.signedIn);
  // The platform's record of a user who has signed out is not shown as anyone's name.
  if (!ctx.signedIn) ctx.user = null;
  document.body.classList.toggle('signed-out', !ctx.signedIn);
  $('#signed-out').hidden = ctx.signedIn;
  const diag = diagText();
  let line = $('#signed-out .diag');
  if (diag && !line) $('#signed-out').append((line = el('p', { class: 'diag' })));
  if (line) line.textContent = ctx.signedIn ? '' : diag;
  $('#open-web').hidden = !ctx.configured;
  drawProfile();
}
const diagText = () => [ctx.ctxError, ctx.diag, ctx.steps].filter((s) => s).join(' | ');

function show(name) {
  let pane = PANES.includes(name) ? name : 'general';
  if (!ctx.signedIn) pane = 'theme';
  active = pane;
  for (const b of document.querySelectorAll('.nav button'))
    b.classList.toggle('active', b.dataset.pane === pane);
  for (const p of document.querySelectorAll('.pane')) p.classList.toggle('active', p.dataset.pane === pane);
  $('#main').scrollTop = 0;
  if (!loaded.has(pane)) {
    loaded.add(pane);
    ({ general: loadGeneral, notifications: loadNotifications, security: loadSecurity, theme: loadTheme })[pane]();
  }
}
window.vkAccount = { show };

function setAvatar(box, avatar, name) {
  box.textContent = '';
  box.style.backgroundImage = '';
  if (avatar) box.style.backgroundImage = `url("${avatar}")`;
  else if (name) box.textContent = name.split(/\s+/).filter((w) => w).slice(0, 2).map((w) => w[0]).join('').toUpperCase();
  else box.textContent = '👤';
}

function drawProfile() {
  const name = userName();
  const avatar = ctx.profile && ctx.profile.avatar;
  setAvatar($('#side-avatar'), avatar, name);
  setAvatar($('#big-avatar'), avatar, name);
  $('#side-name').textContent = name || (ctx.signedIn ? t('Пользователь') : t('Гость'));
  $('#side-host').textContent = ctx.host || t('Инфраструктура не подключена');
  $('#avatar-delete').disabled = !avatar;
}

// General pane.
async function loadGeneral() {
  if (!ctx.user) {
    try {
      ctx.user = await api('ssopwa', 'GET', '/user/');
    } catch (e) {
      toastError(e);
      ctx.user = {};
    }
  }
  $('#f-name').value = userName();
  $('#f-email').value = userEmail();
  loadPhone();
  lang.current = normLang(ctx.user.language) || normLang(ctx.cookies.language) || 'en';
  lang.chosen = lang.current;
  drawLangs();
  drawProfile();
}

function drawLangs() {
  const box = $('#langs');
  box.textContent = '';
  for (const l of PLATFORM_LANGS) {
    const open = PLATFORM_LANGS_OPEN.includes(l.code);
    const b = el('button', { class: 'lang' + (l.code === lang.chosen ? ' selected' : '') + (l.code === lang.current ? ' current' : ''),
      disabled: !open, title: open ? null : t('Пока недоступно'), 'data-code': l.code,
      onclick: () => { lang.chosen = l.code; drawLangs(); } }, el('b', {}, l.name), el('span', {}, t(l.sub)));
    box.append(b);
  }
  const changed = lang.chosen !== lang.current;
  $('#lang-apply').disabled = !changed;
  $('#lang-state').textContent = changed ? t('Выбран новый язык — нажмите «Применить»') : '';
}

$('#lang-apply').onclick = async () => {
  const code = lang.chosen;
  $('#lang-apply').disabled = true;
  try {
    await saveSettings({ language: code });
    await invoke('account_cookies', { values: { language: code } });
    await invoke('account_look', { look: { language: code } });
    lang.current = code;
    toast(t('Язык платформы изменён'));
  } catch (e) {
    toastError(e);
  }
  drawLangs();
};

const PHONE_ATTRS = ['phoneNumber', 'phone', 'phone_number', 'mobile'];
const phone = { record: null, attr: 'phoneNumber', saved: '' };

async function loadPhone() {
  let value = '';
  try {
    phone.record = await kc('GET', '/account');
    const attrs = (phone.record && phone.record.attributes) || {};
    phone.attr = PHONE_ATTRS.find((a) => Array.isArray(attrs[a]) && attrs[a].length) || 'phoneNumber';
    value = (attrs[phone.attr] && attrs[phone.attr][0]) || '';
  } catch (e) {
    phone.record = null;
  }
  const u = ctx.user || {};
  if (!value) value = u.phone || u.phone_number || u.mobile || u.mobile_phone || u.telephone || '';
  phone.saved = value;
  const f = $('#f-phone');
  f.value = value;
  f.readOnly = !phone.record;
  f.title = phone.record ? '' : t('Телефон сейчас нельзя изменить: учётная запись Keycloak недоступна');
  $('#phone-save').hidden = true;
}
$('#f-phone').oninput = () => ($('#phone-save').hidden = $('#f-phone').value.trim() === phone.saved);
$('#f-phone').onkeydown = (e) => {
  if (e.key === 'Enter' && !$('#phone-save').hidden) $('#phone-save').click();
};
$('#phone-save').onclick = async () => {
  const value = $('#f-phone').value.trim();
  if (value && !/^\+?[0-9\s()\-]{5,20}$/.test(value)) return toast(t('Неверный номер телефона'), true);
  const btn = $('#phone-save');
  btn.disabled = true;
  try {
    const fresh = await kc('GET', '/account');
    const attrs = { ...((fresh && fresh.attributes) || {}) };
    if (value) attrs[phone.attr] = [value];
    else delete attrs[phone.attr];
    await kc('POST', '/account', { ...fresh, attributes: attrs });
    phone.record = { ...fresh, attributes: attrs };
    phone.saved = value;
    btn.hidden = true;
    toast(t('Телефон сохранён'));
  } catch (e) {
    toastError(e);
  }
  btn.disabled = false;
};

async function handleFile(file) {
  if (!file) return;
  if (file.size > 10 * 1024 * 1024) return toast(t('Файл больше 10 МБ'), true);
  let data;
  try {
    data = await cropAvatar(file);
  } catch (e) {
    return toastError(e);
  }
  if (!data) return;
  try {
    toast(await invoke('account_avatar', { data }));
    await refreshContext();
  } catch (e) {
    toastError(e);
  }
}
$('#avatar-pick').onclick = $('#avatar-drop').onclick = () => $('#avatar-file').click();
$('#avatar-file').onchange = () => {
  const f = $('#avatar-file').files[0];
  $('#avatar-file').value = '';
  handleFile(f);
};
$('#avatar-drop').ondragover = (e) => {
  e.preventDefault();
  $('#avatar-drop').classList.add('over');
};
$('#avatar-drop').ondragleave = () => $('#avatar-drop').classList.remove('over');
$('#avatar-drop').ondrop = (e) => {
  e.preventDefault();
  $('#avatar-drop').classList.remove('over');
  handleFile(e.dataTransfer.files[0]);
};
$('#avatar-delete').onclick = async () => {
  if (!(await ask(t('Удалить фото профиля?')))) return;
  try {
    toast(await invoke('account_avatar', { data: null }));
    await refreshContext();
  } catch (e) {
    toastError(e);
  }
};

// Notifications pane.
const NOTIFICATIONS = [
  ['Contacts', 'Контакты', 'mirelo_contacts.svg', [['Contacts.unidentified', 'Неопознанные контакты за последние 7 дней']]],
  ['Calendar', 'Календарь', 'mirelo_organizer.svg', [
    ['Calendar.invited_participant', 'Меня добавили в событие как участника'],
    ['Calendar.modified_participant', 'Изменено событие, в котором я участвую'],
    ['Calendar.cancelled_participant', 'Отменено событие, в котором я участвую'],
    ['Calendar.accept_reject_invitation', 'Приглашённый мной участник принял или отклонил приглашение'],
    ['Calendar.event_start_before', 'За 15 минут до начала события'],
    ['Calendar.event_start_now', 'Событие началось']]],
  ['Messenger', 'Мессенджер', 'mirelo_messenger.svg', [
    ['Messenger.unread_chat', 'Непрочитанные сообщения и реакции в чатах'],
    ['Messenger.unread_group_chat', 'Непрочитанные сообщения и реакции в групповых чатах'],
    ['Messenger.unread_channels', 'Непрочитанные сообщения и реакции в каналах'],
    ['Messenger.missed_call', 'Пропущенный звонок'],
    ['Messenger.added_chat', 'Меня добавили в новый чат'],
    ['Messenger.added_group_chat', 'Меня добавили в новый групповой чат'],
    ['Messenger.added_channels', 'Меня добавили в новый канал'],
    ['Messenger.notice', 'Меня упомянули в групповом чате']]],
  ['Mail', 'Почта', 'mirelo_mail.svg', [['Mail.unread_mail', 'Непрочитанные письма']]],
  ['Storage', 'Хранилище', 'mirelo_storage.svg', [
    ['Storage.edited_file', 'Кто-то изменил мой файл'],
    ['Storage.share', 'Со мной поделились файлом или папкой'],
    ['Storage.new_record', 'Появилась новая запись']]],
];
const muted = { saved: [], working: [], failed: '' };
const sameSet = (a, b) => a.length === b.length && a.every((x) => b.includes(x)) && b.every((x) => a.includes(x));

async function loadNotifications() {
  const box = $('#notif-groups');
  box.textContent = '';
  box.append(el('div', { class: 'card loading' }), el('div', { class: 'card loading' }));
  let list = [];
  muted.failed = '';
  try {
    const r = await api('notification', 'GET', '/users/me/settings');
    list = Array.isArray(r) ? r : (r && (r.mutedTypes || r.muted_types)) || [];
  } catch (e) {
    toastError(e);
    // Without the saved list the switches would show guesses, and saving them would replace the
    // user's real choices: the pane stays read-only and loads again when shown next.
    muted.failed = errText(e);
    loaded.delete('notifications');
  }
  const out = [];
  for (const v of Array.isArray(list) ? list : []) {
    if (typeof v !== 'string') continue;
    const id = v.startsWith('Organizer.') ? 'Calendar.' + v.slice(10) : v;
    if (!out.includes(id)) out.push(id);
  }
  muted.saved = out;
  muted.working = [...out];
  drawNotifications();
}

function drawNotifications() {
  const box = $('#notif-groups');
  box.textContent = '';
  for (const [group, title, icon, types] of NOTIFICATIONS) {
    const on = types.filter(([id]) => !muted.working.includes(id)).length;
    const head = el('div', { class: 'ng-head' }, el('img', { src: 'icons/' + icon, alt: '' }),
      el('b', {}, t(title)), el('span', { class: 'state' }, t('Включено {0} из {1}', on, types.length)));
    if (types.length > 1 && !muted.failed) {
      const all = on === types.length;
      head.append(el('a', { href: '#', onclick: (e) => {
        e.preventDefault();
        for (const [id] of types) {
          const i = muted.working.indexOf(id);
          if (all && i < 0) muted.working.push(id);
          if (!all && i >= 0) muted.working.splice(i, 1);
        }
        drawNotifications();
      } }, all ? t('Выключить все') : t('Включить все')));
    }
    const rows = el('div', { class: 'ng-rows' });
    for (const [id, label] of types) {
      const sw = el('input', { type: 'checkbox', class: 'switch', id: 'sw-' + id, 'data-type': id });
      sw.checked = !muted.working.includes(id);
      sw.disabled = !!muted.failed;
      sw.onchange = () => {
        const i = muted.working.indexOf(id);
        if (!sw.checked && i < 0) muted.working.push(id);
        if (sw.checked && i >= 0) muted.working.splice(i, 1);
        drawNotifications();
      };
      rows.append(el('label', { class: 'ng-row' }, el('span', {}, t(label)), sw));
    }
    box.append(el('div', { class: 'card ng', 'data-group': group }, head, rows));
  }
  const dirty = !muted.failed && !sameSet(muted.working, muted.saved);
  $('#notif-save').disabled = $('#notif-revert').disabled = !dirty;
  $('#notif-state').textContent = muted.failed || (dirty ? t('Есть несохранённые изменения') : '');
}
$('#notif-revert').onclick = () => {
  muted.working = [...muted.saved];
  drawNotifications();
};
$('#notif-save').onclick = async () => {
  $('#notif-save').disabled = true;
  try {
    await api('notification', 'PUT', '/users/me/settings', { mutedTypes: muted.working });
    muted.saved = [...muted.working];
    toast(t('Настройки уведомлений сохранены'));
  } catch (e) {
    toastError(e);
  }
  drawNotifications();
};

// Shell: navigation, sign-in, embedding.
for (const b of document.querySelectorAll('.nav button')) {
  b.onclick = () => {
    if (!ctx.signedIn && b.dataset.pane !== 'theme') {
      const mobile = document.body.classList.contains('mobile');
      return toast(t('Сначала войдите в инфраструктуру') + (mobile ? ' (' + (diagText() || 'no diag') + ')' : ''), true);
    }
    show(b.dataset.pane);
  };
}
$('#signin').onclick = async () => {
  try {
    await invoke('account_open_url', { url: null });
    toast(t('Страница входа открыта в браузере'));
  } catch (e) {
    toastError(e);
  }
};
$('#open-web').onclick = async (e) => {
  e.preventDefault();
  if (!ctx.host) return;
  try {
    await invoke('account_open_url', { url: 'https://settings.' + ctx.host + '/' });
  } catch (err) {
    toastError(err);
  }
};
// The sign-in state can change in a tab, in the menu or when the sign-on service ends the
// session; the page asks again on focus and on every announced profile. Before the page has
// drawn its first pane it is still asking for itself: a focus then (the window is shown while a
// slow start goes on) would take the signed-out state of the unasked page for a change and put
// the general pane over the one the window was opened at.
let started = false;
async function followSignIn() {
  if (!started) return;
  const was = ctx.signedIn;
  await refreshContext();
  if (was !== ctx.signedIn) {
    loaded.clear();
    show(ctx.signedIn ? 'general' : 'theme');
  }
}
window.addEventListener('focus', followSignIn);
onEvent('infra:profile', (p) => {
  if (!!(p && p.signedIn) !== ctx.signedIn) followSignIn();
});

async function start() {
  let look = {};
  try {
    look = (EMBED && HOST ? HOST.appearance() : window.__VK_APPEARANCE) || {};
  } catch (e) {}
  window.vkTheme.apply(look);
  await window.vkI18n.load(look.language || 'ru');
  window.vkI18n.apply(document.body);
  if (EMBED) {
    const mobile = !!window.parent.__VK_MOBILE;
    document.body.classList.toggle('mobile', mobile);
    document.body.classList.add('embedded');
    $('#embed-close').hidden = false;
    $('#embed-close').onclick = () => HOST && HOST.close();
    $('#popout').hidden = mobile;
    $('#popout').onclick = (e) => {
      e.preventDefault();
      if (HOST) HOST.popout(active || 'general');
    };
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && $('#ask').hidden && HOST) HOST.close();
    });
  }
  await refreshContext();
  if (ctx.signedIn) {
    try {
      ctx.user = await api('ssopwa', 'GET', '/user/');
    } catch (e) {}
  }
  computeSavedLook();
  const params = new URLSearchParams(location.search);
  show(params.get('section') || window.__ACCOUNT_SECTION || 'general');
  started = true;
  if (!EMBED) requestAnimationFrame(() => invoke('account_ready').catch(() => {}));
  try {
    const cfg = await invoke('e2e_config');
    // The page's own checks belong to a whole self-test run, which has its test server; the
    // mode without one only points the services at a stand-in, and the page stays the user's.
    if (cfg && cfg.enabled && cfg.base) selfTest({ show });
  } catch (e) {}
}
start();
