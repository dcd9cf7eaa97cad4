// Runs in every page shown in a tab, before the page's own scripts: links and window.open
// calls that ask for a new tab become tabs of this window, and microphone use is reported.
(function () {
  'use strict';
  if (window.__velokPage || window.top !== window) return;
  window.__velokPage = true;

  // Read by the saved-login part.
  var text = window.__velokText || {};
  var nativeOpen = window.open;
  var bridge = window.__velok;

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

  function webUrl(href) {
    try {
      var u = new URL(href, document.baseURI);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  // Links.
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
    invoke('tab_open_link', { url: url, active: !background }).catch(function () {
      window.open(url, '_blank', 'noopener');
    });
  }
  window.addEventListener('click', onLink, false);
  window.addEventListener('auxclick', onLink, false);

  window.open = function (url, target, features) {
    var args = arguments;
    var f = features === undefined || features === null ? '' : String(features).toLowerCase();
    var t = target === undefined || target === null ? '_blank' : String(target).toLowerCase();
    var u = url === undefined ? null : webUrl(String(url));
    var asTab = u !== null && (f.indexOf('noopener') >= 0 || f.indexOf('noreferrer') >= 0) &&
      f.indexOf('width') < 0 && f.indexOf('height') < 0 && f.indexOf('popup') < 0 &&
      t !== '_self' && t !== '_top' && t !== '_parent';
    if (asTab) {
      invoke('tab_open_link', { url: u, active: true }).catch(function () {
        nativeOpen.apply(window, args);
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
    invoke('mic_state', { active: on }).catch(function () {});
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
  window.addEventListener('pagehide', function () {
    mics.clear();
    reportMic();
  });


})();
