// The page voice script of every tab: while a voice session runs on the tab it hears the sound
// of the page's <video> and <audio> elements, sends it to the engine at 16 kHz mono, turns the
// page's own sound down, and plays the translated speech inside the page. It lives in the
// command bridge's world (the DOM is shared, the page cannot reach it) and stays idle until
// the native side calls start.
(function () {
  'use strict';
  if (window.__vkVoice || window.top !== window) return;

  var RATE = 16000;
  var ctx = null;
  var bus = null;
  var out = null;
  var proc = null;
  var silentOut = null;
  var on = false;
  var duck = 0.8;
  var volume = 1;
  var nextAt = 0;
  var pending = [];
  var pendingLen = 0;
  var reported = '';
  var heardAt = 0;
  var media = new Map();
  var elementSources = new WeakMap();
  // Capture streams of playing elements that have no sound yet, by element: one each, taken up
  // when their first audio track comes, stopped with the session.
  var waiting = new Map();
  var observer = null;
  var carry = 0;

  function call(cmd, args) {
    try {
      var host = window.__VELOK__;
      if (!host) return;
      host.invoke(cmd, args).catch(function () {});
    } catch (e) {
      // the main program may be gone: the page goes on
    }
  }

  function report(state) {
    if (state === reported) return;
    reported = state;
    call('voice_page_state', { state: state });
  }

  function ensureContext() {
    if (ctx) return ctx;
    var Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return null;
    ctx = new Ctx();
    bus = ctx.createGain();
    bus.gain.value = 1;
    out = ctx.createGain();
    out.gain.value = volume;
    out.connect(ctx.destination);
    return ctx;
  }

  function resume() {
    if (ctx && ctx.state !== 'running') ctx.resume().catch(function () {});
  }

  function onGesture() {
    resume();
  }

  function sameOrigin(url) {
    if (!url) return true;
    if (/^(blob|data|mediastream):/i.test(url)) return true;
    try {
      return new URL(url, location.href).origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  function setVolume(entry, el) {
    var v = on ? entry.volume * (1 - duck) : entry.volume;
    entry.set = v;
    try {
      el.volume = Math.min(1, Math.max(0, v));
    } catch (e) {
      // a page may forbid it
    }
  }

  function audioTracks(stream) {
    return stream && typeof stream.getAudioTracks === 'function' ? stream.getAudioTracks() : [];
  }

  function attach(el) {
    if (!on || !ensureContext()) return;
    var stream = el.srcObject || null;
    var entry = media.get(el);
    if (entry) {
      if (entry.stream === stream && (!entry.capture || audioTracks(entry.capture).length === entry.tracks)) return;
      release(el);
    }
    try {
      var known = elementSources.get(el);
      if (known) {
        known.gain.gain.value = 1 - duck;
        known.source.connect(bus);
        media.set(el, { node: known.source, own: true, gain: known.gain, stream: stream });
        return;
      }
      var node = null;
      var capture = null;
      if (stream && typeof stream.getAudioTracks === 'function') {
        if (stream.getAudioTracks().length === 0) return;
        node = ctx.createMediaStreamSource(stream);
      } else if (typeof el.captureStream === 'function' || typeof el.mozCaptureStream === 'function') {
        if (!sameOrigin(el.currentSrc) && !el.hasAttribute('crossorigin')) {
          report('blocked');
          return;
        }
        capture = waiting.get(el);
        if (!capture) {
          capture = typeof el.captureStream === 'function' ? el.captureStream() : el.mozCaptureStream();
          if (capture.getAudioTracks().length === 0) {
            waiting.set(el, capture);
            capture.addEventListener('addtrack', function () { attach(el); }, { once: true });
            return;
          }
        } else if (capture.getAudioTracks().length === 0) {
          return;
        }
        waiting.delete(el);
        node = ctx.createMediaStreamSource(capture);
      } else {
        if (!sameOrigin(el.currentSrc) && !el.hasAttribute('crossorigin')) {
          report('blocked');
          return;
        }
        var source = ctx.createMediaElementSource(el);
        var gain = ctx.createGain();
        source.connect(gain);
        gain.connect(ctx.destination);
        gain.gain.value = 1 - duck;
        source.connect(bus);
        elementSources.set(el, { source: source, gain: gain });
        media.set(el, { node: source, own: true, gain: gain, stream: stream });
        return;
      }
      node.connect(bus);
      var fresh = {
        node: node,
        own: false,
        stream: stream,
        capture: capture,
        tracks: capture ? capture.getAudioTracks().length : 0,
        volume: el.volume,
        set: -1,
        onVolume: null,
      };
      fresh.onVolume = function () {
        if (Math.abs(el.volume - fresh.set) > 0.001) {
          fresh.volume = el.volume;
          setVolume(fresh, el);
        }
      };
      el.addEventListener('volumechange', fresh.onVolume);
      media.set(el, fresh);
      setVolume(fresh, el);
    } catch (e) {
      report('blocked');
    }
  }

  function release(el) {
    var entry = media.get(el);
    if (!entry) return;
    media.delete(el);
    try {
      entry.node.disconnect(bus);
    } catch (e) {
      // already apart
    }
    if (entry.capture) entry.capture.getTracks().forEach(function (t) { t.stop(); });
    if (entry.own) {
      entry.gain.gain.value = 1;
      return;
    }
    if (Math.abs(el.volume - entry.set) <= 0.001) {
      try {
        el.volume = entry.volume;
      } catch (e) {
        // a page may forbid it
      }
    }
    el.removeEventListener('volumechange', entry.onVolume);
  }

  function scan() {
    var list = document.querySelectorAll('video, audio');
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      if (!el.paused || el.srcObject) attach(el);
    }
  }

  function onPlay(ev) {
    var el = ev.target;
    if (el instanceof HTMLMediaElement) {
      resume();
      attach(el);
    }
  }

  function downsample(input) {
    var ratio = ctx.sampleRate / RATE;
    var n = Math.max(0, Math.floor((input.length - carry) / ratio));
    var output = new Float32Array(n);
    for (var i = 0; i < n; i++) {
      var start = carry + i * ratio;
      var a = Math.floor(start);
      var b = Math.min(input.length, Math.floor(start + ratio));
      if (b > a) {
        var sum = 0;
        for (var k = a; k < b; k++) sum += input[k];
        output[i] = sum / (b - a);
      } else {
        output[i] = a < input.length ? input[a] : 0;
      }
    }
    carry = Math.max(0, carry + n * ratio - input.length);
    return output;
  }

  function onAudio(ev) {
    if (!on) return;
    var input = ev.inputBuffer.getChannelData(0);
    var peak = 0;
    for (var i = 0; i < input.length; i += 16) {
      var v = Math.abs(input[i]);
      if (v > peak) peak = v;
    }
    var now = Date.now();
    if (peak > 0.0005) heardAt = now;
    var playing = false;
    media.forEach(function (_, el) {
      if (!el.paused && !el.muted) playing = true;
    });
    if (playing && heardAt !== 0 && now - heardAt < 3000) report('capturing');
    else if (playing) report('silent');
    else report(media.size > 0 ? 'paused' : 'nomedia');
    var chunk = downsample(input);
    pending.push(chunk);
    pendingLen += chunk.length;
    if (pendingLen >= 4000) {
      var joined = new Float32Array(pendingLen);
      var at = 0;
      for (var j = 0; j < pending.length; j++) {
        joined.set(pending[j], at);
        at += pending[j].length;
      }
      pending = [];
      pendingLen = 0;
      call('voice_audio', joined);
    }
  }

  function takeMix(opts) {
    if (!opts || typeof opts !== 'object') return;
    if (typeof opts.duck === 'number') duck = opts.duck;
    if (typeof opts.volume === 'number') volume = opts.volume;
  }

  function mix(opts) {
    takeMix(opts);
    if (out) out.gain.value = volume;
    media.forEach(function (entry, el) {
      if (entry.own) entry.gain.gain.value = 1 - duck;
      else setVolume(entry, el);
    });
  }

  function start(opts) {
    takeMix(opts);
    if (!ensureContext()) {
      report('unsupported');
      return;
    }
    if (on) {
      mix(opts);
      scan();
      return;
    }
    on = true;
    reported = '';
    heardAt = 0;
    out.gain.value = volume;
    proc = ctx.createScriptProcessor(4096, 1, 1);
    proc.onaudioprocess = onAudio;
    bus.connect(proc);
    // A processor runs only while it leads somewhere: into silence.
    silentOut = ctx.createGain();
    silentOut.gain.value = 0;
    proc.connect(silentOut);
    silentOut.connect(ctx.destination);
    document.addEventListener('play', onPlay, true);
    document.addEventListener('playing', onPlay, true);
    window.addEventListener('pointerdown', onGesture, true);
    window.addEventListener('keydown', onGesture, true);
    observer = new MutationObserver(scan);
    observer.observe(document.documentElement, { childList: true, subtree: true });
    resume();
    scan();
    if (ctx.state !== 'running') report('suspended');
    else if (media.size === 0) report('nomedia');
  }

  function stop() {
    if (!on) return;
    on = false;
    document.removeEventListener('play', onPlay, true);
    document.removeEventListener('playing', onPlay, true);
    window.removeEventListener('pointerdown', onGesture, true);
    window.removeEventListener('keydown', onGesture, true);
    if (observer) observer.disconnect();
    observer = null;
    Array.from(media.keys()).forEach(release);
    waiting.forEach(function (capture) {
      capture.getTracks().forEach(function (t) { t.stop(); });
    });
    waiting.clear();
    try {
      bus.disconnect(proc);
      proc.disconnect();
      silentOut.disconnect();
    } catch (e) {
      // already apart
    }
    proc.onaudioprocess = null;
    proc = null;
    silentOut = null;
    pending = [];
    pendingLen = 0;
    nextAt = 0;
    reported = '';
  }

  function play(b64, rate) {
    if (!on || !ctx) return;
    var bytes;
    try {
      bytes = atob(String(b64));
    } catch (e) {
      return;
    }
    var n = Math.floor(bytes.length / 2);
    if (n === 0) return;
    var buffer = ctx.createBuffer(1, n, rate);
    var data = buffer.getChannelData(0);
    for (var i = 0; i < n; i++) {
      var v = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
      if (v > 32767) v -= 65536;
      data[i] = v / 32768;
    }
    var node = ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(out);
    var at = Math.max(ctx.currentTime + 0.05, nextAt);
    node.start(at);
    nextAt = at + buffer.duration;
  }

  function guarded(fn) {
    return function () {
      try {
        fn.apply(null, arguments);
      } catch (e) {
        // never throws to the caller
      }
    };
  }

  window.__vkVoice = Object.freeze({
    start: guarded(start),
    mix: guarded(mix),
    stop: guarded(stop),
    play: guarded(play),
  });
})();
