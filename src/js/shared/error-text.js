// The text of a failure: host commands reject with an Error or an object with a `message`,
// page code may throw anything at all (a string, a number, null).
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && 'message' in e && e.message != null) return String(e.message);
  return String(e);
}
