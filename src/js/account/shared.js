// What every pane of the account page shares: the bridge, the context, the service calls with
// their error texts, toasts and the confirmation box.

import { errorText } from '../shared/error-text.js';

const I = window.vkI18n;
export const t = (s, ...a) => I.t(s, ...a);
export const $ = (sel) => document.querySelector(sel);

const params = new URLSearchParams(location.search);
const parentWin = window.parent !== window ? window.parent : null;
export const EMBED = params.has('embed') && !!parentWin;
export const HOST = EMBED ? parentWin.vkAccountHost || null : null;

// On phones a frame's own bridge gets no answers: the parent's is used there.
function pickBridge() {
  try {
    if (parentWin && parentWin.__VK_MOBILE && parentWin.__VELOK__) return parentWin.__VELOK__;
  } catch (e) {}
  if (window.__VELOK__) return window.__VELOK__;
  try {
    return parentWin && parentWin.__VELOK__;
  } catch (e) {
    return null;
  }
}
const bridge = pickBridge();
export const invoke = (cmd, args) =>
  bridge ? bridge.invoke(cmd, args || {}) : Promise.reject(new Error('no bridge'));
export const emitEvent = (name, payload) => bridge && bridge.event.emit(name, payload);
export const onEvent = (name, handler) =>
  bridge && bridge.event.listen(name, (e) => handler(e.payload));

export const ctx = {
  host: '', configured: false, profile: null, mail: null, cookies: {}, user: null,
  signedIn: false, ctxError: '', diag: '', steps: '',
};

export const errText = (e) => I.msg(errorText(e));

function failure(text, status) {
  const e = new Error(text);
  e.status = status;
  return e;
}

function detailOf(data) {
  let d = data;
  if (data && typeof data === 'object') d = data.detail ?? data.message ?? data.error;
  return typeof d === 'string' && d.length < 200 ? d : '';
}

export async function api(service, method, path, body) {
  const r = await invoke('account_api', { service, method, path, body: body ?? null });
  if (r.status < 200 || r.status > 299) {
    const d = detailOf(r.data);
    throw failure(t('Сервис ответил {0}', r.status) + (d ? ': ' + d : ''), r.status);
  }
  return r.data;
}

export async function kc(method, path, body) {
  const r = await invoke('account_keycloak', { method, path, body: body ?? null });
  if (r.status < 200 || r.status > 299) {
    const text = r.status === 401 || r.status === 403
      ? t('Нет доступа к учётной записи Keycloak ({0})', r.status)
      : t('Сервис ответил {0}', r.status);
    throw failure(text, r.status);
  }
  return r.data;
}

let toastTimer = 0;
export function toast(text, error) {
  const el = $('#toast');
  const raw = String(text ?? '');
  el.textContent = I.msg(raw);
  el.classList.toggle('error', !!error);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (el.hidden = true), error ? (raw.length > 80 ? 12000 : 4200) : 2600);
}
export const toastError = (e) => toast(errText(e), true);

export function ask(text, label) {
  const veil = $('#ask');
  $('#ask-text').textContent = text;
  $('#ask-yes').textContent = label || t('Удалить');
  veil.hidden = false;
  return new Promise((resolve) => {
    const done = (v) => {
      veil.hidden = true;
      $('#ask-yes').onclick = $('#ask-no').onclick = null;
      resolve(v);
    };
    $('#ask-yes').onclick = () => done(true);
    $('#ask-no').onclick = () => done(false);
  });
}
export const asking = () => !$('#ask').hidden;

// The user's name and address: the platform record first, then the token's profile.
export function userName() {
  const u = ctx.user || {};
  const full = [u.first_name, u.last_name].filter((s) => s).join(' ').trim();
  return full || (ctx.profile && ctx.profile.name) || '';
}
export const userEmail = () =>
  (ctx.user && ctx.user.email) || (ctx.profile && ctx.profile.email) || '';

export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, '');
    else if (v !== false && v != null) e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

export const PLATFORM_LANGS = [
  { code: 'en', name: 'English', sub: 'Английский' },
  { code: 'ru', name: 'Русский', sub: 'Русский' },
  { code: 'zh', name: '中文', sub: 'Китайский' },
  { code: 'ms', name: 'Bahasa Melayu', sub: 'Малайский' },
];
export const PLATFORM_LANGS_OPEN = ['en'];
const LANG_ALIASES = { english: 'en', russia: 'ru', russian: 'ru', chinese: 'zh', china: 'zh',
  cn: 'zh', malaysia: 'ms', malasia: 'ms', bm: 'ms' };
export function normLang(v) {
  if (typeof v !== 'string') return null;
  const s = v.toLowerCase();
  if (LANG_ALIASES[s]) return LANG_ALIASES[s];
  return PLATFORM_LANGS.some((l) => l.code === s) ? s : null;
}
export const lang = { current: null, chosen: null };
export const currentPlatformLang = () =>
  lang.current || normLang(ctx.user && ctx.user.language) || normLang(ctx.cookies.language) || 'en';
