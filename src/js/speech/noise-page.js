// Microphone noise suppression of a tab's page: the page's getUserMedia gives, while the switch
// is on, a microphone track cleaned by RNNoise in an AudioWorklet. Runs in the page's world at
// document creation, before the page's scripts. The native side fills in the switch, the
// worklet's source and the Base64 of its WebAssembly binary.
(function () {
  'use strict';
  if (window.__velokNoise) return;
  var WORKLET = __WORKLET__;
  var WASM = '__WASM__';
  var PROCESSOR = '@sapphi-red/web-noise-suppressor/rnnoise';
  var record = { enabled: __ENABLED__, streams: 0, lastError: null };
  Object.defineProperty(window, '__velokNoise', { value: record });

  var media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function' || !window.AudioWorkletNode) return;
  var browserGetUserMedia = media.getUserMedia.bind(media);

  var wasmBytes = null;
  function wasmCopy() {
    if (!wasmBytes) {
      var text = atob(WASM);
      wasmBytes = new Uint8Array(text.length);
      for (var i = 0; i < text.length; i++) wasmBytes[i] = text.charCodeAt(i);
    }
    // Handing the buffer to a node gives it away: every node gets its own copy.
    return wasmBytes.slice().buffer;
  }

  var moduleUrl = null;
  async function denoiser(ctx) {
    if (!moduleUrl) moduleUrl = URL.createObjectURL(new Blob([WORKLET], { type: 'text/javascript' }));
    await ctx.audioWorklet.addModule(moduleUrl);
    return new AudioWorkletNode(ctx, PROCESSOR, {
      processorOptions: { maxChannels: 2, wasmBinary: wasmCopy() },
    });
  }

  function text(e) {
    return e && e.message ? String(e.message) : String(e);
  }

  media.getUserMedia = async function (constraints) {
    var stream = await browserGetUserMedia(constraints);
    var raw = stream.getAudioTracks();
    if (!record.enabled || !constraints || !constraints.audio || raw.length === 0) return stream;
    var ctx = null;
    try {
      ctx = new AudioContext({ sampleRate: 48000 });
      var node = await denoiser(ctx);
      var source = ctx.createMediaStreamSource(new MediaStream(raw));
      var sink = ctx.createMediaStreamDestination();
      source.connect(node);
      node.connect(sink);
      var track = sink.stream.getAudioTracks()[0];
      var ownStop = track.stop;
      var context = ctx;
      var stopped = false;
      // Pages often stop a track twice (on hang-up and again on leaving): clean up once.
      track.stop = function () {
        ownStop.call(track);
        if (stopped) return;
        stopped = true;
        raw.forEach(function (t) { t.stop(); });
        try {
          node.port.postMessage('destroy');
        } catch (e) {
          // a node already gone has nothing to free
        }
        context.close().catch(function () {});
        record.streams -= 1;
      };
      record.streams += 1;
      return new MediaStream([track].concat(stream.getVideoTracks()));
    } catch (e) {
      record.lastError = text(e);
      console.warn('Velok: noise suppression unavailable:', e);
      if (ctx) ctx.close().catch(function () {});
      return stream;
    }
  };

  record.selfTest = async function () {
    var ctx = new AudioContext({ sampleRate: 48000 });
    try {
      var node = await denoiser(ctx);
      var failure = null;
      node.onprocessorerror = function (e) {
        if (failure === null) failure = (e && e.message) || 'processor error';
      };
      var osc = ctx.createOscillator();
      osc.connect(node);
      node.connect(ctx.createMediaStreamDestination());
      osc.start();
      await new Promise(function (r) { setTimeout(r, 400); });
      node.port.postMessage('destroy');
      return failure === null ? 'ok' : failure;
    } finally {
      ctx.close().catch(function () {});
    }
  };
})();
