// The agent's chats: the open chat's log of what the panel showed, saved with the model's
// conversation through the session commands, and the history list over the panel that opens a
// saved chat again.

import { resultText } from "./labels.js";
import { errorText } from "../shared/error-text.js";

export function newId(now = Date.now(), random = Math.random()) {
  return now.toString(36) + random.toString(36).slice(2, 8);
}

export const titleOf = (text) => String(text ?? "").replace(/\s+/g, " ").slice(0, 90);

// Writes a panel event into a chat log; answers how long to wait before saving (null: no save).
export function recordInto(log, ev) {
  switch (ev.type) {
    case "start":
      return null;
    case "user": {
      const entry = { type: "user", text: ev.text };
      if (Array.isArray(ev.files) && ev.files.length) entry.files = ev.files;
      log.push(entry);
      break;
    }
    case "text": {
      // The answer being streamed is at the end of the log: look there first.
      // A new entry object rather than a changed one: saving tells changed entries by identity.
      const at = log.findLastIndex((e) => e.type === "text" && e.id === ev.id);
      const entry = { type: "text", id: ev.id, text: ev.text };
      if (at >= 0) log[at] = entry;
      else log.push(entry);
      break;
    }
    case "tool": {
      const entry = { type: "tool", id: ev.id, name: ev.name, args: ev.args, status: ev.status };
      if (ev.error !== undefined) entry.error = ev.error;
      if (ev.status === "ok") entry.resultText = typeof ev.resultText === "string" ? ev.resultText : resultText(ev.result);
      const at = log.findLastIndex((e) => e.type === "tool" && e.id === ev.id);
      if (at >= 0) log[at] = entry;
      else log.push(entry);
      break;
    }
    case "images": {
      const entry = { type: "images", images: ev.images };
      if (ev.command === true) entry.command = true;
      log.push(entry);
      break;
    }
    case "error":
      log.push({ type: "error", error: ev.error });
      break;
    case "stopped":
      log.push({ type: "stopped" });
      break;
    default:
      break;
  }
  return ev.type === "done" || ev.type === "stopped" || ev.type === "error" ? 0 : 800;
}

const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const daysBefore = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() - n);

// The list's group of a time, by calendar days (so that a day with a clock change still counts).
export function groupOf(time, now = Date.now()) {
  const day = midnight(new Date(time)).getTime();
  const today = midnight(new Date(now));
  if (day === today.getTime()) return "Сегодня";
  if (day === daysBefore(today, 1).getTime()) return "Вчера";
  if (day > daysBefore(today, 7).getTime()) return "На этой неделе";
  return "Ранее";
}

export function timeText(time, lang, now = Date.now()) {
  const d = new Date(time);
  const today = midnight(new Date(now)).getTime() === midnight(d).getTime();
  try {
    const options = today
      ? { hour: "2-digit", minute: "2-digit" }
      : { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" };
    return new Intl.DateTimeFormat(lang, options).format(d);
  } catch {
    return d.toLocaleString();
  }
}

export function filterIndex(index, search) {
  const needle = String(search ?? "").trim().toLowerCase();
  const list = Array.isArray(index) ? index.filter((e) => e && typeof e === "object") : [];
  if (!needle) return list;
  return list.filter((e) => String(e.title ?? "").toLowerCase().includes(needle));
}

export const entryTime = (e) => Number(e.updated) || Number(e.created) || 0;

// How many leading entries of `now` are the very entries of `then`.
export function sameHead(then, now) {
  const n = Math.min(then.length, now.length);
  let i = 0;
  while (i < n && then[i] === now[i]) i += 1;
  return i;
}

export function setupHistory({ ui, panel }) {
  const { $, el, t, msg, zarn, toast, state } = ui;
  const box = $("#history");
  const button = $("#chat-history");
  const filter = $("#hist-filter");
  const list = $("#hist-list");
  let chat = null;
  let saveTimer = 0;
  let replaying = false;
  let saveFailed = false;
  let drawSeq = 0;

  function startChat(text) {
    if (chat) return;
    const now = Date.now();
    chat = { id: newId(now), title: titleOf(text), created: now, updated: now, log: [] };
  }

  function record(ev) {
    if (!chat || replaying || !ev) return;
    const wait = recordInto(chat.log, ev);
    if (wait === null) return;
    chat.updated = Date.now();
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveChat, wait);
  }

  // Saves of one chat go out one after the other, so that an older state never lands last.
  const saving = new Map();
  // By chat id, the log and the messages (the same entry objects) that the chat's file holds
  // since its last save or opening, and the file's `updated`: a save sends only the entries
  // after the part that is still the same, and the store keeps that part if the file is still
  // the one this page wrote or read (another window may have saved the chat since). Without
  // it, or when the store cannot keep it, the whole chat goes.
  const onDisk = new Map();

  function sendSave(target, log, messages) {
    const whole = () => zarn.sessions.save({ ...target, log, messages });
    const before = onDisk.get(target.id);
    if (!before) return whole();
    const keep = {
      log: sameHead(before.log, log),
      messages: sameHead(before.messages, messages),
      updated: before.updated,
    };
    return zarn.sessions.save({ ...target, log: log.slice(keep.log), messages: messages.slice(keep.messages) }, keep)
      .catch(whole);
  }

  function save(target, messages) {
    const id = target.id;
    const send = () => {
      const log = target.log.slice();
      const sent = messages.slice();
      const updated = target.updated;
      return sendSave(target, log, sent).then(() => {
        onDisk.set(id, { log, messages: sent, updated });
      }, (e) => {
        onDisk.delete(id);
        throw e;
      });
    };
    const before = saving.get(id);
    const next = (before ? before.then(send) : send())
      .then(() => {
        saveFailed = false;
      }, (e) => {
        // The next recorded event saves again; the user hears of it once, not at every event.
        if (!saveFailed) toast(t("Не удалось сохранить диалог: {0}", msg(errorText(e))));
        saveFailed = true;
      })
      .finally(() => {
        if (saving.get(id) === next) saving.delete(id);
      });
    saving.set(id, next);
    return next;
  }

  function saveChat() {
    clearTimeout(saveTimer);
    saveTimer = 0;
    if (!chat || !chat.log.length) return Promise.resolve();
    return save(chat, panel.agent.messages);
  }

  // Chats closed while a turn of theirs still ran, by the record that turn appends to.
  const closed = new WeakMap();

  function forget() {
    saveChat();
    if (chat) closed.set(panel.agent.messages, chat);
    chat = null;
  }

  // An event of a turn whose chat has been closed: it goes into that chat's log, and the chat is
  // saved again with the turn's record once the turn has ended, every call of it answered.
  function recordLate(ev, record) {
    const target = closed.get(record);
    if (!target || !ev) return;
    const wait = recordInto(target.log, ev);
    if (wait === null) return;
    target.updated = Date.now();
    if (wait === 0) save(target, record);
  }

  function drawEntry(entry) {
    switch (entry?.type) {
      case "user":
        panel.addMessage("user", panel.files.userContent(entry.text, entry.files));
        break;
      case "text":
        panel.onAgentEvent({ type: "text", id: entry.id, text: entry.text });
        break;
      case "tool":
        panel.onToolEvent(entry);
        break;
      case "images":
        panel.onImages(entry.images, entry.command === true);
        break;
      case "error":
        panel.addMessage("error", msg(entry.error));
        break;
      case "stopped":
        panel.addMessage("note", t("Остановлено."));
        break;
      default:
        break;
    }
  }

  async function openChat(id) {
    if (chat && chat.id === id) {
      closeHistory();
      return;
    }
    if (state.busy) {
      toast(t("Дождитесь ответа агента или остановите его"));
      return;
    }
    const saved = await zarn.sessions.get(id).catch(() => null);
    if (!saved || typeof saved !== "object") {
      toast(t("Диалог не найден"));
      renderHistory();
      return;
    }
    saveChat();
    panel.agent.reset();
    panel.agent.messages = Array.isArray(saved.messages) ? saved.messages : [];
    chat = {
      id: saved.id, title: saved.title, created: saved.created, updated: saved.updated,
      log: Array.isArray(saved.log) ? saved.log : [],
    };
    if (Array.isArray(saved.log) && Array.isArray(saved.messages) && !saving.has(saved.id)) {
      onDisk.set(saved.id, {
        log: chat.log.slice(),
        messages: panel.agent.messages.slice(),
        updated: saved.updated,
      });
    }
    panel.clear();
    replaying = true;
    try {
      for (const entry of chat.log) drawEntry(entry);
    } finally {
      replaying = false;
    }
    panel.setBusy(false);
    closeHistory();
    panel.scrollToEnd();
  }

  function shown() {
    return !box.hidden;
  }

  function toggleHistory() {
    if (shown()) {
      closeHistory();
      return;
    }
    box.hidden = false;
    button.classList.add("pressed");
    filter.value = "";
    renderHistory();
    filter.focus();
  }

  function closeHistory() {
    box.hidden = true;
    button.classList.remove("pressed");
  }

  const svg = (d) => {
    const ns = "http://www.w3.org/2000/svg";
    const node = document.createElementNS(ns, "svg");
    node.setAttribute("viewBox", "0 0 24 24");
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", d);
    node.append(path);
    return node;
  };

  async function renderHistory() {
    const seq = ++drawSeq;
    const index = await zarn.sessions.list().catch(() => []);
    if (seq !== drawSeq) return; // a later drawing is under way
    const search = filter.value;
    const entries = filterIndex(index, search);
    if (!entries.length) {
      list.replaceChildren(el("p", { class: "hist-empty" }, search.trim()
        ? t("Ничего не найдено")
        : t("Сохранённых диалогов пока нет. Напишите задачу агенту — диалог сохранится сам.")));
      return;
    }
    const lang = window.vkI18n?.lang || "ru";
    const now = Date.now();
    const rows = [];
    let group = null;
    entries.forEach((entry, i) => {
      const time = entryTime(entry);
      const g = groupOf(time, now);
      if (g !== group) {
        rows.push(el("div", { class: "hist-group" }, t(g)));
        group = g;
      }
      const title = String(entry.title ?? "");
      const row = el("div", {
        class: "hist-item" + (chat && chat.id === entry.id ? " current" : ""),
        title,
        "data-id": String(entry.id),
        onclick: () => openChat(entry.id),
      },
      svg("M5 5h14v10H9l-4 4z"),
      el("div", { class: "hist-text" },
        el("div", { class: "hist-title" }, title || t("Без названия")),
        el("div", { class: "hist-sub" }, timeText(time, lang, now) + " \u00B7 " + t("Запросов: {0}", entry.count || 0))),
      el("button", {
        type: "button",
        class: "hist-del",
        title: t("Удалить диалог"),
        onclick: async (e) => {
          e.stopPropagation();
          await zarn.sessions.remove(entry.id).catch(() => {});
          onDisk.delete(entry.id);
          if (chat && chat.id === entry.id) {
            clearTimeout(saveTimer);
            chat = null;
          }
          renderHistory();
        },
      }, svg("M5 7h14M10 7V5h4v2M7 7l1 12h8l1-12")));
      row.style.animationDelay = Math.min(i * 20, 240) + "ms";
      rows.push(row);
    });
    list.replaceChildren(...rows);
  }

  button.addEventListener("click", () => toggleHistory());
  filter.addEventListener("input", () => renderHistory());
  filter.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    closeHistory();
  });
  window.addEventListener("beforeunload", () => saveChat());

  return {
    startChat, record, recordLate, saveChat, forget, openChat, toggleHistory, closeHistory, renderHistory,
    shown,
    current: () => chat,
  };
}
