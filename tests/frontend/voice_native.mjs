// A stand-in for the native side of the voice panels: `voice_state` answers with a copy of
// `state.current`, any other command as `answers` says by name (a function of the arguments, an
// Error or a string to fail with, or a value, null when it has none); every call is recorded,
// and `emit` hands an event to the panel's listeners.
export function voiceNative(state, answers = {}) {
  const calls = [];
  const listeners = {};
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === 'voice_state') return Promise.resolve(structuredClone(state.current));
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    if (a instanceof Error || typeof a === 'string') return Promise.reject(a);
    return Promise.resolve(a ?? null);
  };
  const listen = (name, fn) => { (listeners[name] ||= []).push(fn); };
  const emit = (name, payload) => (listeners[name] || []).forEach((fn) => fn(payload));
  return { calls, invoke, listen, emit };
}
