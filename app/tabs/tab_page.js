// The page's own half of the tab page script. It stands in for the page's window.open and
// getUserMedia, so it has to live in the page's world, where no command can be called: it hands
// its requests to the other half, in the command bridge's world, as DOM events on the window
// (both worlds see the same events). Runs before the page's own scripts, so the functions it
// keeps are the engine's, whatever the page replaces later.
(function () {
  'use strict';
  if (window.__velokPage || window.top !== window) return;
  window.__velokPage = true;

  var nativeOpen = window.open;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var Custom = window.CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var waiting = new Map();
  var nextId = 1;

  listen.call(window, 'velok-page-reply', function (ev) {
    var reply;
    try {
      reply = parse(String(ev.detail));
    } catch (e) {
      return;
    }
    var w = reply && waiting.get(reply.id);
    if (!w) return;
    waiting.delete(reply.id);
    if (reply.ok === true) w.resolve(); else w.reject(new Error('refused'));
  });

  // One request to the bridge's half; it fails with "no ipc" when nobody took it.
  function request(kind, fields) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var body = { id: id, kind: kind };
      for (var k in fields) body[k] = fields[k];
      waiting.set(id, { resolve: resolve, reject: reject });
      var ev = new Custom('velok-page-request', { cancelable: true, detail: stringify(body) });
      if (dispatch.call(window, ev)) {
        waiting.delete(id);
        reject(new Error('no ipc'));
      }
    });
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

  // New windows that ask for a plain tab become tabs after this one.
  window.open = function (url, target, features) {
    var args = arguments;
    var f = features === undefined || features === null ? '' : String(features).toLowerCase();
    var t = target === undefined || target === null ? '_blank' : String(target).toLowerCase();
    var u = url === undefined ? null : webUrl(String(url));
    var asTab = u !== null && (f.indexOf('noopener') >= 0 || f.indexOf('noreferrer') >= 0) &&
      f.indexOf('width') < 0 && f.indexOf('height') < 0 && f.indexOf('popup') < 0 &&
      t !== '_self' && t !== '_top' && t !== '_parent';
    if (asTab) {
      // The user's activation when the page asks, not when the answer comes: by then it may be
      // a later press's, which is for what the page does on that press.
      var asked = hasActivation();
      request('open', { url: u, active: true }).catch(function () {
        // The engine opens no window without the user's activation: not worth asking then.
        if (asked && hasActivation()) nativeOpen.apply(window, args);
      });
      return null;
    }
    return nativeOpen.apply(window, args);
  };

  // Microphone.
  var mics = new Set();
  var micReported = false;
  function reportMic() {
    var on = mics.size > 0;
    if (on === micReported) return;
    micReported = on;
    request('mic', { active: on }).catch(function () {});
  }
  function watchStream(stream) {
    if (!stream || typeof stream.getAudioTracks !== 'function') return stream;
    stream.getAudioTracks().forEach(function (track) {
      if (track.readyState !== 'live' || mics.has(track)) return;
      mics.add(track);
      track.addEventListener('ended', function () {
        mics.delete(track);
        reportMic();
      });
    });
    reportMic();
    return stream;
  }
  var media = navigator.mediaDevices;
  if (media && typeof media.getUserMedia === 'function') {
    var getUserMedia = media.getUserMedia;
    media.getUserMedia = function (constraints) {
      return getUserMedia.call(this, constraints).then(function (stream) {
        return constraints && constraints.audio ? watchStream(stream) : stream;
      });
    };
  }
  if (typeof MediaStreamTrack !== 'undefined') {
    var stop = MediaStreamTrack.prototype.stop;
    MediaStreamTrack.prototype.stop = function () {
      stop.call(this);
      if (mics.has(this)) {
        mics.delete(this);
        reportMic();
      }
    };
  }
  listen.call(window, 'pagehide', function () {
    mics.clear();
    reportMic();
  });
})();
