// Calendar, contacts and video-meeting tools: methods of ServiceTools (this.api, this.zarn).

import { address, clip, iso, items, pick } from "./helpers.js";

const given = (v) => v !== undefined && v !== null && v !== "";

export function compactEvent(e) {
  const ev = e && typeof e === "object" ? e : {};
  const out = {};
  for (const k of ["id", "title", "start_time", "end_time", "all_day", "place", "url", "event_type"]) {
    if (given(ev[k])) out[k] = ev[k];
  }
  if (given(ev.description)) out.description = clip(ev.description, 300);
  if (ev.user) out.organizer = ev.user.email || ev.user.username;
  out.participants = (Array.isArray(ev.contacts) ? ev.contacts : [])
    .slice(0, 30)
    .map((c) => [c?.email || c?.username, c?.status_invitation].filter(given).join(" \u00B7 "));
  return out;
}

export function eventBody(a) {
  const body = {};
  if (a.title !== undefined) body.title = a.title;
  if (a.start !== undefined) body.start_time = iso(a.start, "start");
  if (a.end !== undefined) body.end_time = iso(a.end, "end");
  if (a.all_day !== undefined) body.all_day = !!a.all_day;
  for (const k of ["description", "place", "url", "event_type"]) if (a[k] !== undefined) body[k] = a[k];
  if (a.participants !== undefined) {
    body.contacts = (Array.isArray(a.participants) ? a.participants : []).map((p) => ({ email: address(p).email }));
  }
  return body;
}

// Events by their moment; times that do not parse go after the others, in text order.
export function byStart(a, b) {
  const x = Date.parse(a.start_time);
  const y = Date.parse(b.start_time);
  const xo = Number.isNaN(x);
  const yo = Number.isNaN(y);
  if (!xo && !yo && x !== y) return x - y;
  if (xo !== yo) return xo ? 1 : -1;
  return String(a.start_time).localeCompare(String(b.start_time));
}

function compactContact(c) {
  const out = pick(c, ["id", "email", "telephone", "company", "job_title", "birthday"]);
  out.name = [c?.first_name, c?.last_name].filter(given).join(" ");
  return out;
}

export function roomName() {
  const alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b % 62]).join("");
}

export const calendarBodies = {
  async calendar_list_events(a) {
    const query = { start_date: iso(a.start, "start"), end_date: iso(a.end, "end") };
    if (given(a.search)) query.search = a.search;
    const answer = await this.api("calendar", "GET", "/api/dashboard/events/", query);
    const events = items(answer).map(compactEvent).sort(byStart);
    return { count: events.length, events: events.slice(0, 60) };
  },

  async calendar_create_event(a) {
    const body = { event_type: "work", ...eventBody(a) };
    if (!body.event_type) body.event_type = "work";
    if (body.end_time === undefined && a.all_day !== true && body.start_time) {
      body.end_time = new Date(Date.parse(body.start_time) + 3600 * 1000).toISOString();
    }
    const answer = await this.api("calendar", "POST", "/events/", null, body);
    return { created: compactEvent(answer) };
  },

  async calendar_update_event(a) {
    const { id, ...rest } = a;
    const answer = await this.api("calendar", "PATCH", "/events/" + id + "/", null, eventBody(rest));
    return { updated: compactEvent(answer) };
  },

  async calendar_delete_event(a) {
    await this.api("calendar", "DELETE", "/events/" + a.id + "/", { scope_delete: "all" });
    return { deleted: a.id };
  },

  async calendar_respond_invitation(a) {
    await this.api("calendar", "POST", "/api/events/" + a.event_id + "/invitation-response/", null, { status: a.status });
    return { event_id: a.event_id, status: a.status };
  },

  async contacts_search(a) {
    const query = {};
    if (given(a.query)) query.search = a.query;
    if (a.favorites_only === true) query.is_favorite = "true";
    const answer = await this.api("contacts", "GET", "/contacts/", query);
    const contacts = items(answer).map(compactContact);
    return { count: contacts.length, contacts: contacts.slice(0, 40) };
  },

  async contacts_create(a) {
    const body = pick(a, ["first_name", "last_name", "email", "telephone", "company", "job_title"]);
    const answer = await this.api("contacts", "POST", "/contacts/", null, body);
    return { created: pick(answer || {}, ["id", "first_name", "last_name", "email", "telephone"]) };
  },

  async webinar_create_meeting(a) {
    const room = roomName();
    const answer = await this.api("webinar", "POST", "/getUrlNewRoom", null, {
      roomName: room,
      noConfirmMode: a.unmoderated === undefined ? true : !!a.unmoderated,
    });
    const link = typeof answer === "string" ? answer : answer?.url || answer?.link || answer?.roomUrl || answer;
    return { room, link };
  },

  async webinar_list_favorites() {
    return this.api("webinar", "GET", "/room/favorites");
  },

  async webinar_list_recordings() {
    const answer = await this.api("webinar", "GET", "/history");
    return Array.isArray(answer) ? answer.slice(0, 30) : answer;
  },
};
