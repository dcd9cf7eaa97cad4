// Page side of the command bridge. Runs at document creation in the main frame only, inside a
// function scope together with qwebchannel.js, so nothing but the interface object leaks out.
const KEY = '__VELOK_BRIDGE_KEY__';
const END = '\u0000END';

// A document token: replies and channel messages meant for an earlier document of this view
// are dropped.
const doc = Array.from(crypto.getRandomValues(new Uint8Array(16)),
  (b) => b.toString(16).padStart(2, '0')).join('');

let bridge = null;
const queue = [];
const pending = new Map();
const channels = new Map();
const listeners = new Map();
let nextId = 1;
let nextChannel = 1;
let nextHandler = 1;

function toBase64(data) {
  const bytes = data instanceof ArrayBuffer
    ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

// A call's return value is the last message the native side made while it ran (its reply,
// when it answered at once), or the empty text.
function answered(text) {
  if (text) receive(text);
}

function post(text) {
  if (bridge) bridge.invoke(text, answered); else queue.push(text);
}

function receive(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (typeof m.event === 'string') {
    const handlers = listeners.get(m.event);
    if (!handlers) return;
    for (const h of Array.from(handlers.values())) {
      try { h({ event: m.event, payload: m.payload }); } catch (e) { console.error(e); }
    }
    return;
  }
  if (m.doc !== doc) return;
  if (typeof m.channel === 'number') {
    const c = channels.get(m.channel);
    if (!c) return;
    if (m.message === END) channels.delete(m.channel);
    try { c.onmessage(m.message); } catch (e) { console.error(e); }
    return;
  }
  const p = pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(m.err); else p.resolve(m.ok);
}

function invoke(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    const req = { id, cmd: String(cmd), doc, key: KEY, url: location.href };
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    if (raw) req.raw = true; else req.args = args === undefined || args === null ? {} : args;
    let text;
    try { text = JSON.stringify(req); } catch (e) { reject(String(e)); return; }
    // A raw body travels after the request line as Base64, outside the JSON, so the native side
    // does not have to scan it as a JSON string (JSON.stringify never writes a line feed).
    if (raw) text += '\n' + toBase64(args);
    pending.set(id, { resolve, reject });
    post(text);
  });
}

class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
    channels.set(this.id, this);
  }
  toJSON() { return { __channel: this.id }; }
}

async function listen(event, handler) {
  await invoke('plugin:event|listen', { event });
  const hid = nextHandler++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(hid, handler);
  return () => unlisten(event, hid);
}

function unlisten(event, hid) {
  const handlers = listeners.get(event);
  if (!handlers || !handlers.delete(hid)) return Promise.resolve();
  if (handlers.size === 0) listeners.delete(event);
  return invoke('plugin:event|unlisten', { event });
}

const win = (cmd) => () => invoke('plugin:window|' + cmd);

const api = Object.freeze({
  invoke,
  Channel,
  END,
  event: Object.freeze({
    listen,
    unlisten,
    emit: (event, payload) => invoke('plugin:event|emit',
      { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to',
      { target, event, payload: payload === undefined ? null : payload }),
  }),
  window: Object.freeze({
    minimize: win('minimize'),
    toggleMaximize: win('toggle_maximize'),
    internalToggleMaximize: win('internal_toggle_maximize'),
    close: win('close'),
    isMaximized: win('is_maximized'),
    startDragging: win('start_dragging'),
  }),
});
Object.defineProperty(window, '__VELOK__', { value: api, enumerable: false });

function connect(attempt) {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) {
    if (attempt < 200) setTimeout(() => connect(attempt + 1), 5);
    return;
  }
  new QWebChannel(qt.webChannelTransport, (ch) => {
    const b = ch.objects.velok;
    b.message.connect(receive);
    bridge = b;
    for (const text of queue.splice(0)) b.invoke(text, answered);
  });
}
connect(0);

// Keyboard focus of the program's own pages (the native side ignores it anywhere else). A page
// that puts its focus on an element while its view lacks the keyboard asks the view for it; the
// main page that lets go of it (the focus falls back to the body) gives the keyboard back to
// whichever view had it before. A popup keeps it: it closes when it loses it.
const focusRequest = (what) => {
  try { post(JSON.stringify({ key: KEY, focus: what })); } catch (e) { /* nothing to tell */ }
};
const nativeFocus = HTMLElement.prototype.focus;
HTMLElement.prototype.focus = function focus(...args) {
  if (!document.hasFocus()) focusRequest('take');
  return nativeFocus.apply(this, args);
};
document.addEventListener('focusout', (e) => {
  if (e.relatedTarget || typeof window.__POPUP_KIND !== 'undefined') return;
  setTimeout(() => {
    const active = document.activeElement;
    if (document.hasFocus() && (!active || active === document.body)) focusRequest('release');
  }, 0);
}, true);
