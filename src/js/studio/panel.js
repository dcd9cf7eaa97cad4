// The studio panel's page script: runs at document creation in the studio's top-level page, in
// the world of the command bridge, which the studio's own scripts cannot reach. It closes the
// panel on Escape, gives the studio the program's theme and colours, and shows it under the
// program's studio brand. The native side replaces __MODE__ before it installs the script.
(function () {
  if (window.top !== window) return;
  const bridge = window.__VELOK__;
  const MODE = __MODE__;
  const BRAND = 'Tessary';
  const LOGO = '/__velok/logo.svg';
  const SKIPPED = new Set(['SCRIPT', 'STYLE', 'TEXTAREA', 'INPUT', 'CODE', 'PRE', 'NOSCRIPT']);
  const ATTRS = ['title', 'alt', 'aria-label', 'placeholder'];
  const KEPT = /agpl|gpl|copyright|©|license|licence/i;
  const WORD = /(?<![A-Za-z0-9_/.@-])unsloth(?![A-Za-z0-9_/@-]|\.[A-Za-z0-9_])/gi;
  const LOGO_PICTURE = /sloth|circle-logo|favicon|pwa-192|rounded(?:-512)?\.png|sticker\.png/i;
  const mentions = (s) => typeof s === 'string' && /unsloth/i.test(s);

  // Open layers of the studio's own handle Escape themselves.
  const layerOpen = () => !!document.querySelector('[role="dialog"], [role="menu"], [role="listbox"]');
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || layerOpen()) return;
    // The studio's listeners on the window run after this one: look again once they have.
    setTimeout(() => {
      if (e.defaultPrevented) return;
      try {
        Promise.resolve(bridge.invoke('studio_panel_hide')).catch(() => {});
      } catch (err) { /* no bridge: Escape does nothing */ }
    }, 0);
  });

  function storeTheme(mode) {
    try {
      localStorage.setItem('theme', mode);
      localStorage.removeItem('palette');
    } catch (err) { /* storage refused */ }
  }
  storeTheme(MODE);

  const lookHref = () => '/__velok/look.css?' + Date.now();
  function addLook() {
    if (document.getElementById('velok-look')) return;
    const link = document.createElement('link');
    link.id = 'velok-look';
    link.rel = 'stylesheet';
    link.href = lookHref();
    (document.head || document.documentElement)?.append(link);
  }
  addLook();

  window.__velokLook = (mode) => {
    storeTheme(mode);
    const root = document.documentElement;
    if (root) {
      root.classList.toggle('dark', mode === 'dark');
      root.classList.toggle('light', mode !== 'dark');
      root.removeAttribute('data-palette');
      root.style.colorScheme = mode;
    }
    const link = document.getElementById('velok-look');
    if (link) link.href = lookHref();
    else addLook();
  };

  function rebrand(text) {
    if (typeof text !== 'string' || KEPT.test(text)) return text;
    return text.replace(WORD, BRAND);
  }

  function fixText(node) {
    const value = node.nodeValue;
    const parent = node.parentElement;
    if (!mentions(value) || !parent || SKIPPED.has(parent.tagName)) return;
    if (parent.closest('code, pre, [contenteditable="true"]')) return;
    const next = rebrand(value);
    if (next !== value) node.nodeValue = next;
  }

  function fix(node) {
    if (node.nodeType === Node.TEXT_NODE) return fixText(node);
    if (node.nodeType !== Node.ELEMENT_NODE || SKIPPED.has(node.tagName)) return;
    for (const name of ATTRS) {
      const value = node.getAttribute(name);
      if (!mentions(value)) continue;
      const next = rebrand(value);
      if (next !== value) node.setAttribute(name, next);
    }
    if (node.tagName === 'IMG') {
      const src = node.getAttribute('src') || '';
      if (!src.startsWith('/__velok/') && (LOGO_PICTURE.test(src) || mentions(node.getAttribute('alt'))))
        node.setAttribute('src', LOGO);
    } else if (node.tagName === 'LINK' && /icon/i.test(node.getAttribute('rel') || '')
        && node.getAttribute('href') !== LOGO) {
      node.setAttribute('href', LOGO);
    }
    for (const child of Array.from(node.childNodes)) fix(child);
  }

  function fixTitle() {
    const title = document.title;
    const next = rebrand(title);
    if (next !== title) document.title = next;
  }

  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'childList') r.addedNodes.forEach(fix);
      else fix(r.target);
    }
    if (mentions(document.title)) fixTitle();
  }).observe(document, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: [...ATTRS, 'src', 'href'],
  });

  document.addEventListener('DOMContentLoaded', () => {
    addLook();
    if (document.documentElement) fix(document.documentElement);
    fixTitle();
  });
})();
