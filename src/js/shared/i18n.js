// Interface language: Russian source texts, translated through "i18n/<code>.json".
(function (global) {
  'use strict';

  const LANGUAGES = [
    { code: 'ru', name: 'Русский', english: 'Russian' },
    { code: 'en', name: 'English', english: 'English' },
    { code: 'de', name: 'Deutsch', english: 'German' },
    { code: 'fr', name: 'Français', english: 'French' },
    { code: 'es', name: 'Español', english: 'Spanish' },
    { code: 'it', name: 'Italiano', english: 'Italian' },
    { code: 'pt', name: 'Português', english: 'Portuguese' },
    { code: 'pl', name: 'Polski', english: 'Polish' },
    { code: 'uk', name: 'Українська', english: 'Ukrainian' },
    { code: 'tr', name: 'Türkçe', english: 'Turkish' },
    { code: 'kk', name: 'Қазақша', english: 'Kazakh' },
    { code: 'zh', name: '中文', english: 'Chinese' },
    { code: 'ja', name: '日本語', english: 'Japanese' },
    { code: 'ko', name: '한국어', english: 'Korean' },
  ];
  const CODES = new Set(LANGUAGES.map((l) => l.code));
  const CYRILLIC = /[А-Яа-яЁё]/;
  const PLACEHOLDER = /\{([0-3])\}/g;
  const ATTRIBUTES = ['title', 'placeholder', 'aria-label', 'data-title'];

  let lang = 'ru';
  let dict = {};
  let patterns = [];
  const cache = new Map([['ru', Promise.resolve({})]]);
  // The Russian text each node and attribute had when first seen, so switching languages
  // always starts from the source.
  const originalText = new WeakMap();
  const originalAttrs = new WeakMap();
  let originalTitle = null;

  function known(code) {
    return CODES.has(code) ? code : 'ru';
  }

  function viaXhr(url) {
    return new Promise((resolve, reject) => {
      const xhr = new global.XMLHttpRequest();
      xhr.open('GET', url);
      xhr.responseType = 'json';
      xhr.onload = () => resolve(xhr.status >= 200 && xhr.status < 300 ? xhr.response : {});
      xhr.onerror = reject;
      xhr.send();
    });
  }

  function fetchJson(url) {
    // Qt 6.4 refuses fetch() of the program's own scheme: go straight to XMLHttpRequest there.
    if (global.location && global.location.protocol === 'velok:' && global.XMLHttpRequest) return viaXhr(url);
    const viaFetch = typeof global.fetch === 'function'
      ? global.fetch(url).then((r) => (r.ok ? r.json() : {}))
      : Promise.reject(new Error('no fetch'));
    // Qt 6.4: fetch() of a custom scheme can be refused where XMLHttpRequest still works.
    return viaFetch.catch((e) => (global.XMLHttpRequest ? viaXhr(url) : Promise.reject(e)));
  }

  function fetchDict(code) {
    code = known(code);
    if (!cache.has(code)) {
      const url = 'i18n/' + code + '.json';
      // A failed dictionary is cached too: it is not fetched again during the page's life.
      cache.set(code, fetchJson(url).then((d) => (d && typeof d === 'object' ? d : {}), () => ({})));
    }
    return cache.get(code);
  }

  function escapeRegExp(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  function compile(d) {
    const out = [];
    for (const source of Object.keys(d)) {
      const order = [];
      let re = '';
      let last = 0;
      for (const m of source.matchAll(PLACEHOLDER)) {
        re += escapeRegExp(source.slice(last, m.index)) + '([\\s\\S]*?)';
        order.push(Number(m[1]));
        last = m.index + m[0].length;
      }
      if (!order.length) continue;
      re += escapeRegExp(source.slice(last));
      out.push({ re: new RegExp('^' + re + '$'), order, translation: d[source] });
    }
    return out;
  }

  async function load(code) {
    code = known(code);
    const d = await fetchDict(code);
    dict = d;
    lang = code;
    patterns = compile(d);
    if (global.document && global.document.documentElement) {
      global.document.documentElement.setAttribute('lang', code);
    }
    return code;
  }

  function fill(text, values) {
    return text.replace(PLACEHOLDER, (whole, n) =>
      Number(n) < values.length ? String(values[Number(n)]) : whole);
  }

  function t(source, ...values) {
    let text = source;
    if (lang !== 'ru' && Object.prototype.hasOwnProperty.call(dict, source) && dict[source]) {
      text = dict[source];
    }
    return values.length ? fill(text, values) : text;
  }

  // A source text that means different things in different places ("Обновить": reload a page,
  // or update a saved password) has its translation for one place under "<context>|<text>".
  function tc(context, source, ...values) {
    const key = context + '|' + source;
    if (lang !== 'ru' && Object.prototype.hasOwnProperty.call(dict, key) && dict[key]) {
      return values.length ? fill(dict[key], values) : dict[key];
    }
    return t(source, ...values);
  }

  // The network layer's own words for a failed connection, which end many a message
  // ("…: Host x not found"): said in the interface language, the rest of the message kept.
  const TRANSPORT_REASONS = [
    [/Host (\S+) not found$/, 'Сервер {0} не найден'],
    [/Connection refused$/, 'Сервер отклонил соединение'],
    [/[Oo]peration timed out$/, 'Время ожидания истекло'],
    [/Connection closed$/, 'Сервер закрыл соединение'],
    [/SSL handshake failed: ([\s\S]*)$/, 'Не удалось установить защищённое соединение: {0}'],
  ];

  function transportReason(text) {
    for (const [re, source] of TRANSPORT_REASONS) {
      const m = re.exec(text);
      if (m) return text.slice(0, m.index) + t(source, ...m.slice(1));
    }
    return text;
  }

  function msg(text) {
    if (typeof text !== 'string' || !text) return text;
    if (lang === 'ru') return transportReason(text);
    const trimmed = text.trim();
    if (Object.prototype.hasOwnProperty.call(dict, trimmed) && dict[trimmed]) {
      return text.replace(trimmed, () => dict[trimmed]);
    }
    for (const p of patterns) {
      const m = p.re.exec(trimmed);
      if (!m) continue;
      const pieces = [];
      p.order.forEach((n, i) => {
        pieces[n] = msg(m[i + 1]);
      });
      return p.translation.replace(PLACEHOLDER, (whole, n) =>
        pieces[Number(n)] !== undefined ? pieces[Number(n)] : whole);
    }
    return transportReason(text);
  }

  function translateNode(node) {
    let source = originalText.get(node);
    if (source === undefined) {
      if (!CYRILLIC.test(node.nodeValue || '')) return;
      source = node.nodeValue;
      originalText.set(node, source);
    }
    const trimmed = source.trim();
    const translated = t(trimmed);
    node.nodeValue = translated !== trimmed ? source.replace(trimmed, () => translated) : source;
  }

  function translateElement(el) {
    let remembered = originalAttrs.get(el);
    for (const name of ATTRIBUTES) {
      if (!el.hasAttribute || !el.hasAttribute(name)) continue;
      if (!remembered || !(name in remembered)) {
        const value = el.getAttribute(name);
        if (!CYRILLIC.test(value)) continue;
        remembered = remembered || {};
        remembered[name] = value;
        originalAttrs.set(el, remembered);
      }
      el.setAttribute(name, t(remembered[name]));
    }
  }

  function walk(node) {
    for (const child of Array.from(node.childNodes || [])) {
      if (child.nodeType === 3) {
        translateNode(child);
      } else if (child.nodeType === 1) {
        const tag = String(child.tagName || '').toUpperCase();
        if (tag === 'SCRIPT' || tag === 'STYLE') continue;
        if (child.hasAttribute && child.hasAttribute('data-no-i18n')) continue;
        translateElement(child);
        walk(child);
      }
    }
  }

  function apply(root) {
    const doc = global.document;
    root = root || (doc && doc.body);
    if (!root) return;
    if (!(root.hasAttribute && root.hasAttribute('data-no-i18n'))) {
      if (root.nodeType === 1) translateElement(root);
      walk(root);
    }
    if (doc && root === doc.body) {
      if (originalTitle === null && CYRILLIC.test(doc.title || '')) originalTitle = doc.title;
      if (originalTitle !== null) doc.title = t(originalTitle);
    }
  }

  global.vkI18n = {
    LANGUAGES,
    load,
    fetchDict,
    t,
    tc,
    msg,
    apply,
    get lang() {
      return lang;
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
