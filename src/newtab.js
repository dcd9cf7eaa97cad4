// The new-tab page: search or open an address in this tab, and the service tiles of the
// organisation. Everything comes from the page's own query; no command is called.

// The hosted pages of the "@" shortcuts (the same as the address bar's).
export const CHAT_PAGE = 'https://chat.findara.app';
export const TRANSLATE_PAGE = 'https://translate.findara.app';

// The provider templates the program sends; a query naming any other is not followed, so a
// crafted link cannot send this page's searches elsewhere.
export const SEARCH_TEMPLATES = [
  'https://findara.app/?value=%s',
  'https://html.duckduckgo.com/html/?q=%s',
  'https://www.google.com/search?q=%s',
  'https://www.bing.com/search?q=%s',
  'https://yandex.ru/search/?text=%s',
];

export const SERVICES = [
  ['Dashboard', 'pwa', 'mirelo_dashboard'],
  ['Mail', 'mail', 'mirelo_mail'],
  ['Calendar', 'calendar', 'mirelo_organizer'],
  ['Messenger', 'messenger', 'mirelo_messenger'],
  ['Contacts', 'contacts', 'mirelo_contacts'],
  ['Webinar', 'webinar', 'mirelo_webinar'],
  ['Storage', 'storage', 'mirelo_storage'],
  ['Settings', 'settings', 'mirelo_menu_settings'],
];

const TRANSLATE_WORDS = ['translator', 'translate', 'перевод', 'переводчик']; // i18n-skip: keywords
const CHAT_WORDS = ['llm', 'ии', 'ai']; // i18n-skip: keywords
// A DNS name of two or more labels, with an optional port: nothing that could add a path,
// credentials or another host to the tiles' addresses.
const HOST_NAME = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(:\d{1,5})?$/i;
const ENGINE_TITLE = /^[\p{L}\p{N} .-]{1,40}$/u;

// The page's settings from its query; values that fail their check count as missing.
export function readQuery(search) {
  const q = new URLSearchParams(search);
  const get = (key) => q.get(key) || '';
  const template = get('search');
  const host = get('host').toLowerCase();
  const engine = get('engine');
  return {
    host: HOST_NAME.test(host) ? host : '',
    search: SEARCH_TEMPLATES.includes(template) ? template : SEARCH_TEMPLATES[0],
    engine: ENGINE_TITLE.test(engine) ? engine : '',
    theme: get('theme'),
    accent: get('accent'),
    newtabBg: get('newtabBg'),
    language: get('language') || 'en',
  };
}

export function isAddress(text) {
  if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) return true;
  return !/\s/.test(text) && /^[^/]+\.[A-Za-zА-Яа-яЁё]{2,}(:\d+)?(\/.*)?$/.test(text);
}

// Where submitting `typed` goes, or null for nothing.
export function destination(typed, template) {
  const text = typed.trim();
  if (!text) return null;
  const m = /^@(\S+)\s*([\s\S]*)$/.exec(text);
  if (m) {
    const word = m[1].toLowerCase();
    const page = TRANSLATE_WORDS.includes(word) ? TRANSLATE_PAGE : CHAT_WORDS.includes(word) ? CHAT_PAGE : null;
    if (page) return `${page}/?q=${encodeURIComponent(m[2].trim())}`;
  }
  if (isAddress(text)) {
    return /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text) ? text : `https://${text}`;
  }
  return template.replace('%s', () => encodeURIComponent(text));
}

// Puts `nodes` in place of "{0}", "{1}" … of a translated text, as nodes, never as markup.
function fillText(el, text, nodes) {
  el.textContent = '';
  for (const part of text.split(/(\{\d\})/)) {
    const n = /^\{(\d)\}$/.exec(part);
    el.append(n && nodes[n[1]] ? nodes[n[1]] : part);
  }
}

function element(tag, text) {
  const el = document.createElement(tag);
  el.textContent = text;
  return el;
}

async function start() {
  const opts = readQuery(location.search);
  const form = document.getElementById('nt-search');
  const field = document.getElementById('nt-q');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const to = destination(field.value, opts.search);
    if (to) location.href = to;
  });

  if (opts.host) {
    document.getElementById('nt-host').textContent = opts.host;
    const tiles = document.getElementById('nt-tiles');
    for (const [title, label, icon] of SERVICES) {
      const a = document.createElement('a');
      a.className = 'nt-tile';
      a.href = `https://${label}.${opts.host}`;
      const img = document.createElement('img');
      img.src = `icons/${icon}.svg`;
      img.alt = '';
      a.append(img, element('span', title));
      tiles.append(a);
    }
    document.getElementById('nt-services').hidden = false;
  }

  const look = { theme: opts.theme, accent: opts.accent, newtabBg: opts.newtabBg };
  for (const k of Object.keys(look)) if (!look[k]) delete look[k];
  window.vkTheme.applyNewtab(look);

  const i18n = window.vkI18n;
  try {
    await i18n.load(opts.language);
    i18n.apply(document.body);
  } finally {
    // Drawn from now on: its texts are in the page's language (newtab.css).
    document.documentElement.dataset.i18n = 'ready';
    // The field's autofocus came while the page was hidden, which the engine does not honour:
    // it takes the focus now, unless the user has put it elsewhere meanwhile.
    if (!document.activeElement || document.activeElement === document.body) field.focus();
  }
  const t = i18n.t;
  field.placeholder = opts.engine
    ? t('Поиск в {0} или адрес сайта', opts.engine)
    : t('Поиск в интернете или адрес сайта');
  field.setAttribute('aria-label', field.placeholder);
  fillText(
    document.getElementById('nt-hint-commands'),
    t('Быстрые команды: {0} — переводчик, {1} — языковая модель.'),
    [element('code', `@Translator ${t('текст')}`), element('code', `@LLM ${t('вопрос')}`)],
  );
  fillText(
    document.getElementById('nt-hint-agent'),
    t(
      'Откройте панель {0} справа (Ctrl+J), чтобы поручить задачу агенту: найти, сравнить, собрать информацию с нескольких вкладок.',
    ),
    [element('b', 'Zarn')],
  );

}

if (typeof document !== 'undefined') start();
