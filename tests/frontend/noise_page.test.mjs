// The noise suppression page script against stand-ins for the media and Web Audio interfaces: a
// request with audio gets one denoised track beside the camera's, stopping it cleans up once
// however often the page stops it, video alone or a switch that is off keep the browser's stream,
// and a worklet that fails to load gives the raw stream with the reason kept.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

import { root } from './load_script.mjs';

const TEMPLATE = fs.readFileSync(path.join(root, 'src', 'js', 'speech', 'noise-page.js'), 'utf8');

function track(kind, label) {
  const t = { kind, label, stops: 0 };
  t.stop = function () { this.stops += 1; };
  return t;
}

function page({ enabled = true, failModule = false } = {}) {
  const made = { contexts: [], posts: [] };
  class MediaStream {
    constructor(tracks = []) { this.tracks = tracks; }
    getAudioTracks() { return this.tracks.filter((t) => t.kind === 'audio'); }
    getVideoTracks() { return this.tracks.filter((t) => t.kind === 'video'); }
    getTracks() { return this.tracks; }
  }
  class AudioContext {
    constructor(opts) {
      this.rate = opts?.sampleRate;
      this.closes = 0;
      this.audioWorklet = { addModule: async () => { if (failModule) throw new Error('module did not load'); } };
      made.contexts.push(this);
    }
    createMediaStreamSource() { return { connect() {} }; }
    createMediaStreamDestination() { return { stream: new MediaStream([track('audio', 'MediaStreamAudioDestinationNode')]) }; }
    close() { this.closes += 1; return Promise.resolve(); }
  }
  class AudioWorkletNode {
    constructor(ctx, name, opts) {
      this.name = name;
      this.opts = opts;
      this.port = { postMessage: (m) => made.posts.push(m) };
    }
    connect() {}
  }
  const camera = () => new MediaStream([track('audio', 'mic'), track('video', 'camera')]);
  const context = vm.createContext({
    MediaStream, AudioContext, AudioWorkletNode, Blob: class {}, URL: { createObjectURL: () => 'blob:worklet' },
    atob: (s) => Buffer.from(s, 'base64').toString('binary'), console: { warn() {} }, Uint8Array,
    navigator: {
      mediaDevices: {
        getUserMedia: async (c) => (c.audio ? camera() : new MediaStream([track('video', 'camera')])),
      },
    },
  });
  context.window = context;
  const script = TEMPLATE.replace('__WORKLET__', JSON.stringify('registerProcessor()'))
    .replace(/__WASM__/g, Buffer.from([0, 97, 115, 109]).toString('base64'))
    .replace('__ENABLED__', enabled ? 'true' : 'false');
  vm.runInContext(script, context);
  return { context, made, record: context.__velokNoise, ask: (c) => context.navigator.mediaDevices.getUserMedia(c) };
}

test('audio and video give one denoised track and the camera; stopping it twice cleans up once', async () => {
  const p = page();
  const stream = await p.ask({ audio: true, video: true });
  assert.deepEqual(Array.from(stream.getTracks(), (t) => t.label), ['MediaStreamAudioDestinationNode', 'camera']);
  assert.equal(p.record.streams, 1);
  assert.equal(p.made.contexts[0].rate, 48000);
  const denoised = stream.getAudioTracks()[0];
  denoised.stop();
  denoised.stop();
  assert.equal(p.record.streams, 0);
  assert.deepEqual(p.made.posts, ['destroy']);
  assert.equal(p.made.contexts[0].closes, 1);
});

test('video alone, or the switch off, keep the browser\'s stream', async () => {
  const p = page();
  assert.deepEqual((await p.ask({ video: true })).getTracks().map((t) => t.label), ['camera']);
  p.record.enabled = false;
  assert.deepEqual((await p.ask({ audio: true })).getAudioTracks().map((t) => t.label), ['mic']);
  assert.equal(p.record.streams, 0);
  assert.equal(p.made.contexts.length, 0);
});

test('a worklet that fails to load gives the raw stream and keeps the reason', async () => {
  const p = page({ failModule: true });
  const stream = await p.ask({ audio: true });
  assert.deepEqual(stream.getAudioTracks().map((t) => t.label), ['mic']);
  assert.equal(p.record.lastError, 'module did not load');
  assert.equal(p.made.contexts[0].closes, 1);
  assert.equal(p.record.streams, 0);
});
