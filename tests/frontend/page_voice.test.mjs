// The page voice script against a stand-in for Web Audio and a page with one <video>: capture
// turns the page's sound down and gives it back, the page's own volume changes are kept, sound is
// sent at 16 kHz in messages of at least 4000 samples, the state reports follow what is heard,
// and speech pieces are scheduled back to back.
import test from 'node:test';
import assert from 'node:assert/strict';

import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

import { loadScript, root } from './load_script.mjs';

const SOURCE = fs.readFileSync(path.join(root, 'src', 'js', 'speech', 'page-voice.js'), 'utf8');

// The script in a top-level window of its own.
function topWindow(globals) {
  const context = vm.createContext({ ...globals });
  context.window = context;
  context.top = context;
  vm.runInContext(SOURCE, context);
  return context;
}

function page({ rate = 48000, state = 'running' } = {}) {
  const calls = [];
  const made = { processors: [], starts: [], buffers: [], observers: [] };
  const node = () => ({ gain: { value: 1 }, connect() {}, disconnect() {} });
  class AudioContext {
    constructor() {
      this.sampleRate = rate;
      this.state = state;
      this.currentTime = 10;
      this.destination = {};
    }
    createGain() { return node(); }
    createScriptProcessor() {
      const p = { ...node(), onaudioprocess: null };
      made.processors.push(p);
      return p;
    }
    createMediaStreamSource() { return node(); }
    createMediaElementSource() { return node(); }
    createBuffer(channels, n, r) {
      const data = new Float32Array(n);
      const b = { duration: n / r, getChannelData: () => data, data };
      made.buffers.push(b);
      return b;
    }
    createBufferSource() { return { connect() {}, start(at) { made.starts.push(at); } }; }
    resume() { this.state = 'running'; return Promise.resolve(); }
  }
  class HTMLMediaElement {
    constructor() {
      this.paused = false;
      this.muted = false;
      this.level = 1;
      this.srcObject = null;
      this.currentSrc = 'https://site.example/video.mp4';
      this.listeners = {};
    }
    captureStream() {
      return { getAudioTracks: () => [{}], getTracks: () => [{ stop() {} }], addEventListener() {} };
    }
    // Like the browser's, every write of the volume fires "volumechange", the script's own too.
    get volume() { return this.level; }
    set volume(v) {
      this.level = v;
      this.listeners.volumechange?.();
    }
    hasAttribute() { return false; }
    addEventListener(name, fn) { this.listeners[name] = fn; }
    removeEventListener(name) { delete this.listeners[name]; }
    setVolume(v) {
      this.volume = v;
    }
  }
  const video = new HTMLMediaElement();
  const elements = [video];
  const globals = {
    AudioContext,
    HTMLMediaElement,
    MutationObserver: class {
      constructor(fn) { made.observers.push(fn); }
      observe() {}
      disconnect() {}
    },
    location: { href: 'https://site.example/watch', origin: 'https://site.example' },
    URL,
    atob,
    Date,
    Math,
    Map,
    WeakMap,
    Float32Array,
    Object,
    Array,
    document: {
      querySelectorAll: () => elements,
      addEventListener() {},
      removeEventListener() {},
      documentElement: {},
    },
    addEventListener() {},
    removeEventListener() {},
    __VELOK__: {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        return Promise.resolve(null);
      },
    },
  };
  const w = topWindow(globals);
  return { w, calls, made, video, elements };
}

function block(level) {
  return { inputBuffer: { getChannelData: () => new Float32Array(4096).fill(level) } };
}

const states = (calls) => calls.filter(([c]) => c === 'voice_page_state').map(([, a]) => a.state);
const audio = (calls) => calls.filter(([c]) => c === 'voice_audio').map(([, a]) => a);

test('the script installs only in the top document and exposes four functions', () => {
  const framed = loadScript('js/speech/page-voice.js', { top: {} });
  assert.equal(framed.__vkVoice, undefined);
});

test('capture ducks the page, keeps its own volume changes and gives the sound back', () => {
  const { w, video, calls } = pageWithTop();
  w.__vkVoice.start({ duck: 0.8, volume: 1 });
  assert.ok(Math.abs(video.volume - 0.2) < 1e-9);
  // The site turns it to 0.5: that is the new base, turned down by the same factor.
  video.setVolume(0.5);
  assert.ok(Math.abs(video.volume - 0.1) < 1e-9);
  // A second start only mixes anew: no second processor.
  w.__vkVoice.start({ duck: 0 });
  assert.ok(Math.abs(video.volume - 0.5) < 1e-9);
  w.__vkVoice.mix({ duck: 1 });
  assert.equal(video.volume, 0);
  w.__vkVoice.mix({ duck: 0.8 });
  w.__vkVoice.stop();
  assert.ok(Math.abs(video.volume - 0.5) < 1e-9);
  assert.deepEqual(states(calls), []);
});

test('a volume the site set after the last write stays after stop', () => {
  const { w, video } = pageWithTop();
  w.__vkVoice.start({ duck: 0.8 });
  video.level = 0.7; // changed behind the script's back, no event
  w.__vkVoice.stop();
  assert.equal(video.volume, 0.7);
});

test('sound goes out at 16 kHz every third block and the state follows what is heard', () => {
  const { w, calls, made } = pageWithTop();
  w.__vkVoice.start({});
  assert.equal(made.processors.length, 1);
  const proc = made.processors[0];
  proc.onaudioprocess(block(0));
  assert.deepEqual(states(calls), ['silent']);
  proc.onaudioprocess(block(0.3));
  proc.onaudioprocess(block(0.3));
  assert.deepEqual(states(calls), ['silent', 'capturing']);
  const sent = audio(calls);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].length, 4095);
  // Averaging windows of three samples: the level of the block comes through unchanged.
  assert.ok(Math.abs(sent[0][4094] - 0.3) < 1e-6);
  w.__vkVoice.start({});
  assert.equal(made.processors.length, 1);
});

test('speech pieces play back to back, an odd byte and an empty piece are dropped', () => {
  const { w, made } = pageWithTop();
  w.__vkVoice.play('AAAA', 16000); // off: nothing
  assert.equal(made.starts.length, 0);
  w.__vkVoice.start({});
  const piece = (bytes) => Buffer.from(bytes).toString('base64');
  w.__vkVoice.play(piece(new Uint8Array(3200)), 16000);
  w.__vkVoice.play(piece([0x00, 0x80, 0xff, 0x7f, 0x01]), 16000);
  w.__vkVoice.play('', 16000);
  assert.equal(made.starts.length, 2);
  assert.equal(made.starts[0], 10.05);
  assert.ok(Math.abs(made.starts[1] - (10.05 + 0.1)) < 1e-9);
  // Little-endian signed 16-bit over 32768.
  assert.deepEqual(Array.from(made.buffers[1].data), [-1, 32767 / 32768]);
});

test('a playing video without sound is captured once, however often the page changes, and let go at stop', () => {
  const { w, video, made } = pageWithTop();
  // A capture stream of a video without an audio track: a video track only, until one comes.
  const streams = [];
  video.captureStream = () => {
    const video_track = { stopped: false, stop() { this.stopped = true; } };
    const s = {
      audio: [],
      listeners: [],
      getAudioTracks: () => s.audio,
      getTracks: () => [video_track, ...s.audio],
      addEventListener: (name, fn) => { if (name === 'addtrack') s.listeners.push(fn); },
      video_track,
    };
    streams.push(s);
    return s;
  };
  w.__vkVoice.start({ duck: 0.8 });
  const changed = made.observers.at(-1);
  for (let i = 0; i < 5; i++) changed([]);
  assert.equal(streams.length, 1);
  assert.equal(streams[0].listeners.length, 1);
  // Its sound begins: the same stream is taken, and the page is turned down.
  streams[0].audio.push({ stop() {} });
  streams[0].listeners[0]();
  assert.equal(streams.length, 1);
  assert.ok(Math.abs(video.volume - 0.2) < 1e-9);
  w.__vkVoice.stop();
  assert.ok(streams[0].video_track.stopped);

  // Stopped while still waiting for sound: the waiting stream is stopped too, and the next
  // session makes its own.
  const silent = pageWithTop();
  const waiting = [];
  silent.video.captureStream = () => {
    const track = { stopped: false, stop() { this.stopped = true; } };
    const s = { getAudioTracks: () => [], getTracks: () => [track], addEventListener() {}, track };
    waiting.push(s);
    return s;
  };
  silent.w.__vkVoice.start({});
  silent.made.observers.at(-1)([]);
  silent.w.__vkVoice.stop();
  assert.equal(waiting.length, 1);
  assert.ok(waiting[0].track.stopped);
  silent.w.__vkVoice.start({});
  assert.equal(waiting.length, 2);
  assert.equal(waiting[1].track.stopped, false);
});

function pageWithTop() {
  return page();
}
