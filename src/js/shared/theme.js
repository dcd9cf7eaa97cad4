// The look of every front-end page: theme, accent and styles as attributes and variables.
(function (global) {
  'use strict';

  const ACCENTS = [
    { id: 'orange', color: '#e8572a', name: 'Оранжевый' },
    { id: 'green', color: '#2e9d57', name: 'Зелёный' },
    { id: 'blue', color: '#2f6fed', name: 'Синий' },
    { id: 'purple', color: '#8b5cf6', name: 'Фиолетовый' },
    { id: 'red', color: '#e0383e', name: 'Красный' },
    { id: 'cyan', color: '#169fd6', name: 'Голубой' },
  ];
  const DEFAULTS = {
    theme: 'system',
    accent: '#e8572a',
    chromeStyle: 'plain',
    tabStyle: 'classic',
    newtabBg: 'gradient',
  };

  function hex(color) {
    return typeof color === 'string' && /^#[0-9a-fA-F]{6}$/.test(color)
      ? color.toLowerCase()
      : DEFAULTS.accent;
  }

  function systemDark() {
    return !!(global.matchMedia && global.matchMedia('(prefers-color-scheme: dark)').matches);
  }

  function resolvedTheme(theme) {
    if (theme === 'light' || theme === 'dark') return theme;
    return systemDark() ? 'dark' : 'light';
  }

  function rgb(color) {
    const h = hex(color);
    return [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
  }

  // WCAG relative luminance.
  function luminance(color) {
    const [r, g, b] = rgb(color).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  const DARK_TEXT = '#16181c';

  // Text on a fill of this colour: white or dark, whichever stands out from it more.
  function textOn(color) {
    return contrast('#ffffff', color) >= contrast(DARK_TEXT, color) ? '#ffffff' : DARK_TEXT;
  }

  // WCAG's contrast of two colours: from 1 (the same) to 21 (black and white).
  function contrast(a, b) {
    const x = luminance(a);
    const y = luminance(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  }

  // Text must stand out from what is beneath it at least this much (normal-sized text).
  const READABLE = 4.5;

  // The colour moved towards `toward` (black or white) just far enough to be read on every one
  // of `backgrounds`; the colour itself when it already is.
  function readableOn(color, backgrounds, toward) {
    for (let keep = 100; keep > 0; keep -= 2) {
      const c = keep === 100 ? hex(color) : mix(color, keep, toward);
      if (backgrounds.every((b) => contrast(c, b) >= READABLE)) return c;
    }
    return toward;
  }

  // Chromium 102 has no color-mix(): the sRGB mixes of the style sheet are computed here.
  function mix(color, percent, over) {
    const a = rgb(color);
    const b = rgb(over);
    const p = percent / 100;
    return '#' + a.map((v, i) => Math.round(v * p + b[i] * (1 - p)).toString(16).padStart(2, '0')).join('');
  }

  function alpha(color, percent) {
    const [r, g, b] = rgb(color);
    return 'rgba(' + r + ', ' + g + ', ' + b + ', ' + percent / 100 + ')';
  }

  const SURFACES = {
    light: { bg: '#eef0f3', surface: '#ffffff', surface2: '#f6f7f9' },
    dark: { bg: '#1b1d21', surface: '#24272c', surface2: '#2c3036' },
  };

  function setMixes(el, accent, theme) {
    const s = SURFACES[theme];
    const base = theme === 'dark' ? mix(accent, 85, '#ffffff') : accent;
    const soft = mix(accent, theme === 'dark' ? 24 : 14, s.surface);
    // Text on the accent is chosen for the fill it is drawn on, which the dark theme lightens.
    const onAccent = textOn(base);
    const onBase = textOn(accent);
    const vars = {
      '--on-accent': onAccent,
      '--on-accent-base': onBase,
      '--accent': base,
      '--accent-soft': soft,
      // The accent as text on the page's surfaces, and as the fill of a button that carries
      // --on-accent text: darkened (or lightened) only as far as reading needs.
      '--accent-text': readableOn(base, [s.surface, s.surface2, soft], theme === 'dark' ? '#ffffff' : '#000000'),
      '--accent-fill': readableOn(base, [onAccent], onAccent === '#ffffff' ? '#000000' : '#ffffff'),
      '--accent-base-fill': readableOn(accent, [onBase], onBase === '#ffffff' ? '#000000' : '#ffffff'),
      '--hover-bg': alpha(accent, 13),
      '--press-bg': alpha(accent, 24),
      '--accent-tint-strip': mix(accent, 16, s.bg),
      '--accent-tint-bar': mix(accent, 6, s.surface),
      '--accent-bar': mix(accent, 9, s.surface),
      '--accent-ring': alpha(accent, 45),
      '--accent-a30': alpha(accent, 30),
      '--accent-a34': alpha(accent, 34),
      '--accent-a22-violet': alpha(mix(accent, 50, '#7c5cff'), 22),
      '--accent-a26': alpha(accent, 26),
      '--accent-a40': alpha(accent, 40),
      '--accent-nt-from': mix(accent, 55, s.surface2),
      '--accent-nt-to': mix(accent, 12, s.surface2),
    };
    for (const [k, v] of Object.entries(vars)) el.style.setProperty(k, v);
  }

  function complete(look) {
    const out = Object.assign({}, DEFAULTS);
    for (const k of Object.keys(DEFAULTS)) {
      if (look && typeof look[k] === 'string' && look[k]) out[k] = look[k];
    }
    return out;
  }

  // Elements that follow the system scheme get their computed mixes again when it changes.
  const following = new Map();
  let watching = false;

  function follow(el, look, explicit) {
    following.set(el, [look, explicit]);
    if (watching || !global.matchMedia) return;
    watching = true;
    const query = global.matchMedia('(prefers-color-scheme: dark)');
    const again = () => {
      for (const [e, [l, x]] of Array.from(following)) apply(l, e, x);
    };
    if (query.addEventListener) query.addEventListener('change', again);
  }

  function apply(look, element, explicit) {
    const full = complete(look);
    const el = element || global.document.documentElement;
    if (full.theme === 'system') follow(el, look, explicit);
    else following.delete(el);
    if (full.theme === 'light' || full.theme === 'dark' || explicit) {
      el.setAttribute('data-theme', resolvedTheme(full.theme));
    } else {
      el.removeAttribute('data-theme');
    }
    el.setAttribute('data-chrome', full.chromeStyle);
    el.setAttribute('data-tabs', full.tabStyle);
    const accent = hex(full.accent);
    el.style.setProperty('--accent-base', accent);
    setMixes(el, accent, resolvedTheme(el.getAttribute('data-theme') || full.theme));
    return full;
  }

  function applyNewtab(look, element) {
    const full = apply(look, element);
    (element || global.document.documentElement).setAttribute('data-newtab', full.newtabBg);
    return full;
  }

  global.vkTheme = { ACCENTS, DEFAULTS, apply, applyNewtab, resolvedTheme, hex, textOn, mix, contrast };
})(typeof window !== 'undefined' ? window : globalThis);
