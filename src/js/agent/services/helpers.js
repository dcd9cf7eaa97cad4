// Helpers shared by the agent's service tools, and the names they learn during the page's life.

// Names seen during the page's life, shared by every ServiceTools object.
export const names = new Map(); // storage id -> name
export const attachmentNames = new Map(); // chat attachment id -> file name

const given = (v) => v !== undefined && v !== null && v !== "";

// A text with {0}, {1}… filled in: failure texts stay whole dictionary keys.
export function fill(text, ...values) {
  return text.replace(/\{(\d+)\}/g, (m, i) => (i < values.length ? String(values[i]) : m));
}

export function clip(text, max) {
  const s = text === undefined || text === null ? "" : String(text);
  return s.length > max ? s.slice(0, max) + "\u2026" : s;
}

export function iso(value, name) {
  if (!given(value)) return undefined;
  const ms = Date.parse(String(value));
  if (Number.isNaN(ms)) throw new Error(name + ": not a date: " + value);
  return new Date(ms).toISOString();
}

export function address(text) {
  const s = String(text ?? "").trim();
  let name = "";
  let email = s;
  const m = /^(.*)<([^<>]*)>$/s.exec(s);
  if (m) {
    name = m[1].trim().replace(/^"+|"+$/g, "").trim();
    email = m[2].trim();
  }
  if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw new Error("not an e-mail address: " + text);
  return name ? { name, email } : { email };
}

export function items(answer) {
  if (Array.isArray(answer)) return answer;
  if (!answer || typeof answer !== "object") return [];
  for (const key of ["results", "values", "data", "items", "files", "list"]) {
    const v = answer[key];
    if (Array.isArray(v)) return v;
    if (v && typeof v === "object") {
      const inner = items(v);
      if (inner.length) return inner;
    }
  }
  return [];
}

export function pick(obj, keys) {
  const out = {};
  for (const k of keys) if (obj && given(obj[k])) out[k] = obj[k];
  return out;
}

export function person(user) {
  if (user && typeof user === "object") {
    const full = [user.first_name, user.last_name].filter(given).join(" ");
    return full || user.username || user.email;
  }
  return user;
}

export function people(list) {
  return (Array.isArray(list) ? list : []).map((a) => (a?.name ? `${a.name} <${a.email}>` : a?.email));
}

// {local_time, utc_time, weekday, time_zone} of this moment.
export function currentDatetime(now = new Date()) {
  const pad = (n, w = 2) => String(Math.abs(n)).padStart(w, "0");
  const offset = -now.getTimezoneOffset();
  const local =
    `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}T` +
    `${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}` +
    `${offset >= 0 ? "+" : "-"}${pad(Math.trunc(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
  let zone = null;
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    zone = null;
  }
  const weekday = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"][now.getDay()];
  return { local_time: local, utc_time: now.toISOString(), weekday, time_zone: zone };
}

