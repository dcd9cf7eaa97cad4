// The half of the tab page script in the command bridge's world: it opens links that ask for a
// new tab as tabs of this window, and carries the requests of the page's half to the commands.
// The page's own scripts can send those requests just as well, so every request counts as the
// page's: it names one of two fixed kinds, and only that kind's page command is called, with
// arguments rebuilt here.
(function () {
  'use strict';
  if (window.top !== window || window.__velokLinks) return;
  Object.defineProperty(window, '__velokLinks', { value: true });

  // The last link the user followed in the page: when the page asks whether it may be left,
  // "Leave" loads it.
  window.addEventListener('click', function (ev) {
    var path = typeof ev.composedPath === 'function' ? ev.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName === 'A' && typeof el.href === 'string' && el.href) {
        window.__velokFollowed = { href: el.href, at: Date.now() };
        return;
      }
    }
  }, true);

  var bridge = window.__VELOK__;

  function invoke(cmd, args) {
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject(new Error('no ipc'));
    }
    try {
      return Promise.resolve(bridge.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function hasActivation() {
    var a = navigator.userActivation;
    return !a || a.isActive;
  }

  function webUrl(href) {
    try {
      var u = new URL(href, document.baseURI);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  // Links. In the bubble phase on the window: handlers of the page that cancel the click run
  // first and keep this out of it.
  function onLink(ev) {
    if (ev.defaultPrevented) return;
    var middle = ev.type === 'auxclick' && ev.button === 1;
    if (ev.type === 'click' && ev.button !== 0) return;
    if (ev.type === 'auxclick' && !middle) return;
    var path = typeof ev.composedPath === 'function' ? ev.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName === 'A' && typeof el.href === 'string' && el.href !== '') {
        link = el;
        break;
      }
    }
    if (!link || link.hasAttribute('download')) return;
    var target = (link.getAttribute('target') || '').toLowerCase();
    var wantsTab = target !== '' && target !== '_self' && target !== '_top' && target !== '_parent';
    var background = middle || ev.ctrlKey || ev.metaKey;
    if (!wantsTab && !background) return;
    var url = webUrl(link.href);
    if (url === null) return;
    ev.preventDefault();
    var asked = hasActivation();
    invoke('tab_open_link', { url: url, active: !background }).catch(function () {
      // This world's window.open is the engine's own: the new window becomes a tab natively.
      // Without the user's activation the engine opens none, so it is not asked; nor with the
      // activation of a press that came after the click.
      if (asked && hasActivation()) window.open(url, '_blank', 'noopener');
    });
  }
  window.addEventListener('click', onLink, false);
  window.addEventListener('auxclick', onLink, false);

  function reply(id, ok) {
    window.dispatchEvent(new CustomEvent('velok-page-reply', {
      detail: JSON.stringify({ id: id, ok: ok }),
    }));
  }

  // Requests of the page's half.
  window.addEventListener('velok-page-request', function (ev) {
    var req;
    try {
      req = JSON.parse(String(ev.detail));
    } catch (e) {
      return;
    }
    if (!req || typeof req !== 'object') return;
    // Taken: the page's half falls back only when nobody is here.
    ev.preventDefault();
    var id = typeof req.id === 'number' ? req.id : null;
    var call;
    if (req.kind === 'open') {
      var url = typeof req.url === 'string' ? webUrl(req.url) : null;
      call = url === null
        ? Promise.reject(new Error('only web links'))
        : invoke('tab_open_link', { url: url, active: req.active !== false });
    } else if (req.kind === 'mic') {
      call = invoke('mic_state', { active: req.active === true });
    } else {
      call = Promise.reject(new Error('unknown request'));
    }
    call.then(function () { reply(id, true); }, function () { reply(id, false); });
  });
})();
