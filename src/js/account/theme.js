// The theme pane: the look of the platform's web services, its preview and its saving (cookies,
// the user's platform record, the application's own look, the open infrastructure pages).
import { $, api, ctx, currentPlatformLang, el, invoke, t, toast, toastError } from './shared.js';

export const PRESETS = [
  { id: 'default', color: '#00a76f', name: 'Зелёный' },
  { id: 'preset1', color: '#078dee', name: 'Голубой' },
  { id: 'preset2', color: '#7635dc', name: 'Фиолетовый' },
  { id: 'preset3', color: '#0c68e9', name: 'Синий' },
  { id: 'preset4', color: '#fda92d', name: 'Оранжевый' },
  { id: 'preset5', color: '#ff3030', name: 'Красный' },
];
export const FONTS = ['Public Sans Variable', 'Inter Variable', 'DM Sans Variable', 'Nunito Sans Variable'];
export const THEME_DEFAULTS = { colorScheme: 'light', contrast: 'default', compactLayout: true,
  direction: 'ltr', navLayout: 'vertical', navColor: 'integrate', primaryColor: 'default',
  fontFamily: 'Public Sans Variable', fontSize: 16 };
export const KEYS = { colorScheme: 'color_scheme', contrast: 'contrast', compactLayout: 'compact_layout',
  direction: 'direction', navLayout: 'nav_layout', navColor: 'nav_color', primaryColor: 'primary_color',
  fontFamily: 'font_family', fontSize: 'font_size' };

export function valid(key, v) {
  switch (key) {
    case 'colorScheme': return v === 'light' || v === 'dark';
    case 'contrast': return v === 'default' || v === 'hight';
    case 'compactLayout': return typeof v === 'boolean';
    case 'direction': return v === 'ltr' || v === 'rtl';
    case 'navLayout': return ['vertical', 'horizontal', 'mini'].includes(v);
    case 'navColor': return v === 'integrate' || v === 'apparent';
    case 'primaryColor': return PRESETS.some((p) => p.id === v);
    case 'fontFamily': return typeof v === 'string' && v.length > 0 && v.length < 80;
    case 'fontSize': return typeof v === 'number' && isFinite(v) && v >= 12 && v <= 20;
  }
  return false;
}

export function readTheme(src) {
  const out = {};
  if (!src || typeof src !== 'object') return out;
  for (const [key, snake] of Object.entries(KEYS)) {
    let v = src[snake] !== undefined ? src[snake] : src[key];
    if (v === undefined || v === null || v === '') continue;
    if (key === 'compactLayout' && typeof v === 'string') v = v === 'true';
    if (key === 'fontSize') v = Number(v);
    if (valid(key, v)) out[key] = v;
  }
  return out;
}

const state = { saved: { ...THEME_DEFAULTS }, working: { ...THEME_DEFAULTS }, busy: false };

export function computeSavedLook() {
  const user = ctx.user && typeof ctx.user.theme === 'object' ? ctx.user.theme : null;
  state.saved = { ...THEME_DEFAULTS, ...readTheme(user), ...readTheme(ctx.cookies) };
}

export function settingsBody(extra) {
  const body = { language: currentPlatformLang() };
  for (const [key, snake] of Object.entries(KEYS)) body[snake] = state.saved[key];
  return { ...body, ...(extra || {}) };
}

export async function saveSettings(extra) {
  if (!ctx.signedIn) return;
  await api('ssopwa', 'PATCH', '/update-settings/', settingsBody(extra));
}

const presetOf = (id) => PRESETS.find((p) => p.id === id) || PRESETS[0];
const differs = () => Object.keys(THEME_DEFAULTS).some((k) => state.working[k] !== state.saved[k]);

export function loadTheme() {
  computeSavedLook();
  state.working = { ...state.saved };
  drawTheme();
}

function press(id, on) {
  $(id).classList.toggle('on', on);
  $(id).setAttribute('aria-pressed', on ? 'true' : 'false');
}

function drawTheme() {
  const w = state.working;
  press('#t-dark', w.colorScheme === 'dark');
  press('#t-contrast', w.contrast === 'hight');
  press('#t-compact', !!w.compactLayout);
  for (const b of document.querySelectorAll('.layout-tile')) b.classList.toggle('selected', b.dataset.layout === w.navLayout);
  for (const b of document.querySelectorAll('[data-navcolor]')) b.classList.toggle('selected', b.dataset.navcolor === w.navColor);
  const sw = $('#swatches');
  sw.textContent = '';
  for (const p of PRESETS) {
    const b = el('button', { class: 'swatch' + (p.id === w.primaryColor ? ' selected' : ''), title: t(p.name), 'data-preset': p.id,
      onclick: () => change({ primaryColor: p.id }) });
    b.style.background = p.color;
    sw.append(b);
  }
  const fonts = $('#fonts');
  fonts.textContent = '';
  for (const f of FONTS) {
    const short = f.replace(/ Variable$/, '');
    const b = el('button', { class: 'font-tile' + (f === w.fontFamily ? ' selected' : ''), onclick: () => change({ fontFamily: f }) },
      el('b', {}, 'Aa'), el('span', {}, short));
    b.style.fontFamily = `"${short}", "${f}", system-ui`;
    fonts.append(b);
  }
  $('#font-size').value = w.fontSize;
  $('#font-size-v').textContent = w.fontSize;
  const pv = $('#preview');
  pv.className = 'preview ' + w.navLayout;
  pv.classList.toggle('dark', w.colorScheme === 'dark');
  pv.classList.toggle('contrast', w.contrast === 'hight');
  pv.classList.toggle('apparent', w.navColor === 'apparent');
  pv.classList.toggle('compact', !!w.compactLayout);
  pv.style.setProperty('--pv-accent', presetOf(w.primaryColor).color);
  pv.style.fontSize = w.fontSize + 'px';
  pv.style.fontFamily = `"${w.fontFamily.replace(/ Variable$/, '')}", "${w.fontFamily}", system-ui`;
  if (!state.busy) {
    $('#theme-apply').disabled = !differs();
    $('#theme-state').textContent = differs() ? t('Изменения видны в предпросмотре') : '';
  }
}

function change(patch) {
  Object.assign(state.working, patch);
  drawTheme();
}

$('#t-dark').onclick = () => change({ colorScheme: state.working.colorScheme === 'dark' ? 'light' : 'dark' });
$('#t-contrast').onclick = () => change({ contrast: state.working.contrast === 'hight' ? 'default' : 'hight' });
$('#t-compact').onclick = () => change({ compactLayout: !state.working.compactLayout });
for (const b of document.querySelectorAll('.layout-tile')) b.onclick = () => change({ navLayout: b.dataset.layout });
for (const b of document.querySelectorAll('[data-navcolor]')) b.onclick = () => change({ navColor: b.dataset.navcolor });
$('#font-size').oninput = () => change({ fontSize: Number($('#font-size').value) });
$('#theme-reset').onclick = () => {
  state.working = { ...THEME_DEFAULTS };
  drawTheme();
};

$('#theme-apply').onclick = async () => {
  if (state.busy) return;
  state.busy = true;
  const btn = $('#theme-apply');
  btn.disabled = true;
  btn.textContent = '';
  btn.append(el('span', { class: 'spinner' }), ' ' + t('Применяю…'));
  $('#theme-state').textContent = t('Применяю изменения…');
  const copy = { ...state.working };
  const values = {};
  for (const [key, snake] of Object.entries(KEYS)) values[snake] = copy[key];
  try {
    const jobs = [];
    if (ctx.configured) jobs.push(invoke('account_cookies', { values }));
    if (ctx.signedIn) jobs.push(api('ssopwa', 'PATCH', '/update-settings/', settingsBody(values)));
    if ($('#theme-app').checked)
      jobs.push(invoke('account_app_look', { patch: { theme: copy.colorScheme, accent: presetOf(copy.primaryColor).color } })
        .then((settings) => window.vkTheme.apply(settings)));
    await Promise.all(jobs);
    state.saved = copy;
    await invoke('account_look', { look: { theme: copy } });
    toast(ctx.signedIn ? t('Тема платформы сохранена') : t('Тема сохранена на этом устройстве'));
  } catch (e) {
    toastError(e);
  }
  state.busy = false;
  btn.textContent = t('Применить');
  drawTheme();
};
