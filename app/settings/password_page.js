// Saved logins in a tab's page: fills them into its login form and reports a login the page
// sends. Runs in the command bridge's own script world of the main frame only: the page's
// scripts cannot reach the logins it holds, and frames of other sites never get this script.
// A filled field is the page's to read, though: a password goes only into a field the user can
// see and reach, and on a page without https (the machine's own addresses aside) only when the
// user picks the login from the menu.
(function () {
  'use strict';
  if (window.top !== window || window.__velokPasswords) return;
  // How many times the script has looked at the page's fields with the saved logins at hand
  // and decided whether to fill them: in this world only, where the page cannot see it.
  var looks = 0;
  Object.defineProperty(window, '__velokPasswords', { value: Object.freeze({
    get looks() { return looks; },
  }) });

  var text = window.__velokText || {};
  var bridge = window.__VELOK__;
  var valueSetter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;

  var saved = null;
  var answered = false;
  var autofilled = false;
  var menu = null;
  // The field the open menu belongs to.
  var menuField = null;
  // The login the script last put into the page: the fields and what it wrote into them. The
  // password belongs to that user name only.
  var filled = null;
  var lastSent = '';
  var scanTimer = 0;
  var watchTimer = 0;

  function invoke(cmd, args) {
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject(new Error('no ipc'));
    try {
      return Promise.resolve(bridge.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function visible(el) {
    if (!el || el.disabled || el.type === 'hidden') return false;
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  }

  // Seen and reachable by the user: not disabled, read-only or inert, of a size one can see,
  // not (nearly) transparent, on the page, and neither covered nor clipped away where it shows
  // in the viewport.
  function fillable(el) {
    if (!visible(el) || el.readOnly || el.closest('[inert]')) return false;
    var r = el.getBoundingClientRect();
    if (r.width < 10 || r.height < 10) return false;
    var root = document.documentElement;
    var left = r.left + scrollX, top = r.top + scrollY;
    if (left + r.width <= 0 || top + r.height <= 0 ||
        left >= Math.max(root.scrollWidth, innerWidth) ||
        top >= Math.max(root.scrollHeight, innerHeight)) return false;
    var opacity = 1;
    for (var n = el; n && n.nodeType === 1; n = n.parentElement || (n.getRootNode().host || null)) {
      var style = getComputedStyle(n);
      opacity *= parseFloat(style.opacity);
      var faded = /opacity\(\s*([\d.]+)(%?)\s*\)/g, m;
      while ((m = faded.exec(style.filter)) !== null)
        opacity *= parseFloat(m[1]) / (m[2] ? 100 : 1);
      if (!(opacity >= 0.5)) return false;
    }
    var x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (x >= 0 && y >= 0 && x < innerWidth && y < innerHeight) {
      var hit = document.elementFromPoint(x, y);
      while (hit && hit.shadowRoot && hit !== el) {
        var inner = hit.shadowRoot.elementFromPoint(x, y);
        if (!inner || inner === hit) break;
        hit = inner;
      }
      if (hit !== el && !(hit && el.contains(hit))) return false;
    }
    return true;
  }

  // https, or the machine's own addresses, where nobody between can have put the page there.
  function trustedOrigin() {
    if (location.protocol === 'https:') return true;
    var h = location.hostname;
    return h === 'localhost' || /\.localhost$/.test(h) || h === '[::1]' ||
      /^127\.\d+\.\d+\.\d+$/.test(h);
  }

  function inputs(root) {
    return Array.prototype.slice.call((root || document).querySelectorAll('input'));
  }

  function passwordFields(root) {
    return inputs(root).filter(function (i) { return i.type === 'password' && visible(i); });
  }

  function userFieldFor(field) {
    var scope = field.form || field.closest('form') || document;
    var list = inputs(scope);
    var at = list.indexOf(field);
    for (var i = (at < 0 ? list.length : at) - 1; i >= 0; i--) {
      var type = String(list[i].type).toLowerCase();
      if ((type === 'text' || type === 'email' || type === 'tel') && visible(list[i]) &&
          !list[i].readOnly) return list[i];
    }
    var named = inputs(document).find(function (i) {
      var words = (i.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
      return words.indexOf('username') >= 0 || i.type === 'email';
    });
    return named && visible(named) ? named : null;
  }

  // Through the element type's own setter, so a framework that wraps `value` sees the change.
  function setValue(field, value) {
    valueSetter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // Reporting a login.
  function watch(field) {
    clearInterval(watchTimer);
    var ticks = 0;
    watchTimer = setInterval(function () {
      ticks++;
      if (!field.isConnected || !visible(field)) {
        clearInterval(watchTimer);
        invoke('password_submitted').catch(function () {});
      } else if (ticks > 40) {
        clearInterval(watchTimer);
      }
    }, 250);
  }

  function capture(scope) {
    var filled = function (f) { return f.value !== ''; };
    var fields = passwordFields(scope).filter(filled);
    if (fields.length === 0) fields = passwordFields(document).filter(filled);
    if (fields.length === 0) return;
    var field = fields[fields.length - 1];
    var user = userFieldFor(fields[0]);
    var login = { username: user ? user.value.trim() : '', password: field.value };
    var key = login.username + '\u0000' + login.password;
    if (key === lastSent) return;
    lastSent = key;
    invoke('password_offer', login).catch(function () {});
    watch(field);
  }

  var SIGN_IN = /(войти|вход|log ?in|sign ?in|продолжить|continue|next|далее)/i;

  document.addEventListener('submit', function (e) {
    capture(e.target instanceof HTMLFormElement ? e.target : document);
  }, true);
  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (e.key === 'Enter' && t instanceof HTMLInputElement && t.type === 'password')
      capture(t.form || document);
  }, true);
  document.addEventListener('click', function (e) {
    var b = e.target && e.target.closest &&
      e.target.closest('button, input[type=submit], [role=button]');
    if (!b) return;
    var type = (b.getAttribute('type') || '').toLowerCase();
    var form = b.form || b.closest('form');
    var label = b.textContent || b.value || '';
    if (type === 'submit' || (form && type !== 'button') || SIGN_IN.test(label))
      capture(form || document);
  }, true);

  // Filling.
  function fill(login, field) {
    var target = field || passwordFields()[0];
    if (!target || !fillable(target)) return;
    var user = userFieldFor(target);
    if (user && login.username && fillable(user)) setValue(user, login.username);
    setValue(target, login.password);
    filled = { user: user, username: user ? user.value : '', pass: target, password: login.password };
    closeMenu();
  }

  // The user's own typing. A new user name takes away the password the script filled for the
  // old one, so the old password never goes out with another name; a password the user types
  // is the user's own. Typing into the field of the open menu closes the menu: the user is not
  // picking a saved login there.
  document.addEventListener('input', function (e) {
    if (!e.isTrusted) return;
    if (menu && e.target === menuField) closeMenu();
    if (!filled) return;
    if (e.target === filled.pass) {
      filled = null;
    } else if (e.target === filled.user && filled.user.value !== filled.username) {
      var pass = filled.pass, password = filled.password;
      filled = null;
      if (pass.value === password) setValue(pass, '');
    }
  }, true);

  function scan() {
    var fields = passwordFields();
    if (fields.length === 0) return;
    if (saved === null) {
      saved = [];
      invoke('password_query').then(function (list) {
        saved = Array.isArray(list) ? list : [];
        answered = true;
        scan();
      }).catch(function () {});
      return;
    }
    if (!answered) return;
    if (!autofilled && saved.length === 1 && fields[0].value === '' && trustedOrigin() &&
        fillable(fields[0])) {
      autofilled = true;
      fill(saved[0], fields[0]);
    }
    looks++;
  }

  function start() {
    scan();
    new MutationObserver(function () {
      if (scanTimer) return;
      scanTimer = setTimeout(function () {
        scanTimer = 0;
        scan();
      }, 300);
    }).observe(document.documentElement, { childList: true, subtree: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  // The menu of saved logins, in a closed shadow root with styles of its own.
  var STYLE = [
    '.box{font:13px/1.35 system-ui,"Segoe UI",sans-serif;min-width:220px;box-sizing:border-box;',
    'border-radius:10px;padding:4px;background:#fff;color:#1f2328;border:1px solid #dde1e6;',
    'box-shadow:0 8px 24px rgba(0,0,0,.18);animation:in .18s ease-out both}',
    '.head{font-size:11px;text-transform:uppercase;letter-spacing:.4px;color:#8a919c;',
    'padding:6px 10px 4px}',
    'button{all:unset;display:block;box-sizing:border-box;width:100%;padding:7px 10px;',
    'border-radius:7px;cursor:pointer;animation:in .22s ease-out both;pointer-events:auto}',
    'button:hover{background:#eef0f3}',
    '.dots{display:block;color:#8a919c;letter-spacing:2px}',
    '@keyframes in{from{opacity:.3;transform:translateY(-4px) scale(.9)}}',
    '@media (prefers-color-scheme: dark){.box{background:#24272c;color:#e8eaed;',
    'border-color:#3a3f46}button:hover{background:#33373e}}',
  ].join('');

  function closeMenu() {
    if (menu) menu.remove();
    menu = null;
    menuField = null;
  }

  function overlap(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  // Where the menu goes: under the field as a rule, else above it, beside it or under the login
  // fields, wherever it covers none of the form's controls (the password field it fills above
  // all) and stays in the window. `size` is the menu's width and height.
  function menuPlace(field, target, size) {
    var r = field.getBoundingClientRect();
    var pair = [field, target, userFieldFor(target)].filter(Boolean).map(function (f) {
      return f.getBoundingClientRect();
    });
    var scope = field.form || field.closest('form') || document;
    var controls = Array.prototype.filter.call(
      scope.querySelectorAll('input, button, select, textarea, a[href], [role=button]'), visible)
      .map(function (c) { return c.getBoundingClientRect(); });
    var lowest = Math.max.apply(null, pair.map(function (p) { return p.bottom; }));
    var spots = [[r.left, r.bottom + 4], [r.left, r.top - 4 - size.height],
      [r.right + 4, r.top], [r.left, lowest + 4], [r.left - 4 - size.width, r.top]]
      .map(function (s) {
        var left = Math.round(s[0]), top = Math.round(s[1]);
        return { left: left, top: top, right: left + size.width, bottom: top + size.height };
      });
    var inside = function (s) {
      return s.left >= 0 && s.top >= 0 && s.right <= innerWidth && s.bottom <= innerHeight;
    };
    var clear = function (rects) {
      return function (s) { return inside(s) && !rects.some(function (c) { return overlap(s, c); }); };
    };
    return spots.find(clear(controls.concat(pair))) || spots.find(clear(pair)) || spots[3];
  }

  function showMenu(field) {
    closeMenu();
    if (!saved || saved.length === 0) return;
    var target = field.type === 'password' ? field : passwordFields()[0];
    var host = document.createElement('velok-logins');
    var root = host.attachShadow({ mode: 'closed' });
    var style = document.createElement('style');
    style.textContent = STYLE;
    var box = document.createElement('div');
    box.className = 'box';
    var head = document.createElement('div');
    head.className = 'head';
    head.textContent = text.saved || 'Сохранённые пароли';
    box.append(head);
    saved.forEach(function (login, i) {
      var item = document.createElement('button');
      item.style.animationDelay = 40 * i + 'ms';
      var name = document.createElement('span');
      name.textContent = login.username || text.noName || '(без имени)';
      var dots = document.createElement('span');
      dots.className = 'dots';
      dots.textContent = '••••••••';
      item.append(name, dots);
      item.addEventListener('mousedown', function (e) {
        e.preventDefault();
        // The user's own press only.
        if (e.isTrusted) fill(login, target);
      });
      box.append(item);
    });
    root.append(style, box);
    // Presses reach the page everywhere but on a login: the heading and the edges take none.
    var place = { all: 'initial', position: 'fixed', left: '0px', top: '0px',
      'z-index': '2147483647', 'pointer-events': 'none', visibility: 'hidden' };
    var set = function (k) { host.style.setProperty(k, place[k], 'important'); };
    Object.keys(place).forEach(set);
    document.documentElement.append(host);
    var size = host.getBoundingClientRect();
    var spot = menuPlace(field, target, { width: size.width, height: size.height });
    place.left = spot.left + 'px';
    place.top = spot.top + 'px';
    place.visibility = 'visible';
    ['left', 'top', 'visibility'].forEach(set);
    menu = host;
    menuField = field;
  }

  document.addEventListener('focusin', function (e) {
    var t = e.target;
    if (!(t instanceof HTMLInputElement) || !saved || saved.length === 0) return;
    var first = passwordFields()[0];
    if (first && (t === first || t === userFieldFor(first)) && fillable(t)) showMenu(t);
  }, true);
  document.addEventListener('focusout', function () {
    // Only the menu open now: focus moving on to the other field opens a fresh one.
    var open = menu;
    setTimeout(function () { if (menu === open) closeMenu(); }, 150);
  }, true);
  window.addEventListener('scroll', closeMenu, true);
})();
