// The page of every popup web view: draws one card by kind, sizes its web view to the card,
// closes on losing the focus or on Escape, and sends the chosen item back as an action id.
import { ICONS, initials, zoomPercent } from "./js/shared/popup-cards.js";
import { drawPassword } from "./js/settings/password-popup.js";
import { drawNotifications } from "./js/services/notifications-popup.js";
import { errorText } from "./js/shared/error-text.js";
import { blurCloser } from "./js/shared/popup-blur.js";
import { drawVoice } from "./js/speech/voice-popup.js";
import { drawTranslate } from "./js/speech/translate-popup.js";

// The host's functions: our own window's, or inside a frame of the UI page, the parent's.
function hostApi() {
  if (window.__VELOK__) return window.__VELOK__;
  try {
    if (window.parent !== window && window.parent.__VELOK__) return window.parent.__VELOK__;
  } catch (e) {
    // a parent of another origin has nothing for us
  }
  return null;
}
const host = hostApi();
const invoke = (cmd, args) => (host ? host.invoke(cmd, args) : Promise.reject("no host"));
const emitToUi = (event, payload) => (host ? host.event.emitTo("ui", event, payload) : Promise.resolve());
const listen = (event, fn) => (host ? host.event.listen(event, (e) => fn(e.payload)) : Promise.resolve());

const t = (s, ...a) =>
  window.vkI18n ? window.vkI18n.t(s, ...a) : s.replace(/\{(\d)\}/g, (_, n) => String(a[n] ?? ""));
const tc = (context, s) => (window.vkI18n ? window.vkI18n.tc(context, s) : s);
const msg = (e) => {
  const text = errorText(e);
  return window.vkI18n && window.vkI18n.msg ? window.vkI18n.msg(text) : text;
};

const params = new URLSearchParams(location.search);
const state = { closing: false, busy: false, shown: false };
const card = document.getElementById("card");
const kind = window.__POPUP_KIND || params.get("kind") || "profile";
const width = window.__POPUP_WIDTH ?? (params.has("width") ? Number(params.get("width")) : null);

function appearance() {
  if (window.__VK_APPEARANCE) return window.__VK_APPEARANCE;
  try {
    if (window.parent !== window && window.parent.vkAccountHost) return window.parent.vkAccountHost.appearance() || {};
  } catch (e) {
    // no parent appearance
  }
  return {};
}

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function icon(name) {
  if (name === "dolphin") {
    const m = el("span", "mask-icon");
    m.style.setProperty("--mask", "url(icons/dolphin.svg)");
    return m;
  }
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "icon");
  for (const d of ICONS[name] || []) {
    const p = document.createElementNS("http://www.w3.org/2000/svg", "path");
    p.setAttribute("d", d);
    svg.appendChild(p);
  }
  return svg;
}

// A list item: icon, text and optional hint; `id` goes into data-t (else the source text).
export function item({ id, ic, label, hint, cls, onClick }) {
  const b = el("button", "item anim" + (cls ? " " + cls : ""));
  b.type = "button";
  b.dataset.t = id || label;
  const box = el("span", "ic");
  box.appendChild(icon(ic));
  b.append(box, el("span", "tx", t(label)));
  if (hint) b.appendChild(el("span", "hint", hint));
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

export const sep = () => el("div", "sep anim");

export function close() {
  if (state.closing) return;
  state.closing = true;
  invoke("popup_close").catch(() => {});
}

export function choose(id) {
  card.classList.add("closing");
  invoke("popup_action", { id }).catch(() => {});
}

// The clipboard interface first, then the document's copy command on an off-screen field.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const area = el("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.left = "-9999px";
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e2) {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

// The entrance staggers its first rows only: a long card (the app menu) is on screen at once
// instead of over a second.
export const MAX_STAGGER = 6;

export function reportReady() {
  let i = 0;
  for (const a of card.querySelectorAll(".anim")) {
    if (a.classList.contains("lang-opt")) continue;
    a.style.setProperty("--i", String(Math.min(i++, MAX_STAGGER)));
  }
  const texts = Array.from(card.querySelectorAll("[data-t]"), (e) => e.dataset.t || e.textContent.trim());
  emitToUi("popup:ready", { kind, texts, html: (card.innerText || "").slice(0, 2000) }).catch(() => {});
}

async function drawProfile() {
  const info = await invoke("profile_menu");
  const p = (info && info.profile) || {};
  const signedIn = !!p.signedIn;
  const head = el("div", "head who anim");
  const av = el("div", "avatar" + (signedIn ? "" : " guest"));
  if (signedIn && p.avatar) {
    const img = el("img");
    img.src = p.avatar;
    img.alt = "";
    av.appendChild(img);
  } else if (signedIn) {
    av.textContent = initials(p.name, p.email);
  } else {
    av.appendChild(icon("user"));
  }
  const lines = el("div", "lines");
  lines.appendChild(el("span", "name", signedIn ? p.name || t("Вход выполнен") : t("Вход не выполнен")));
  if (signedIn && p.email) lines.appendChild(el("span", "sub", p.email));
  if (info && info.host) lines.appendChild(el("span", "sub", info.host));
  head.append(av, lines);

  const list = el("div", "list");
  const plain = (id, ic, label) => item({ id, ic, label, onClick: () => choose(id) });
  const slow = (id, ic, label, cmd, cls) => {
    const b = item({ id, ic, label, cls });
    b.addEventListener("click", async () => {
      if (state.busy) return;
      state.busy = true;
      b.classList.add("busy");
      b.querySelector(".ic").replaceChildren(el("span", "spinner"));
      for (const x of list.querySelectorAll("button")) x.disabled = true;
      emitToUi("popup:busy", { id }).catch(() => {});
      try {
        await invoke(cmd);
      } catch (e) {
        // the app reports the outcome itself
      }
      state.busy = false;
      close();
    });
    return b;
  };
  if (signedIn) {
    list.append(plain("account", "user", "Управление аккаунтом"));
    list.append(plain("profile:sync-keys", "key", "Синхронизировать ключи PGP"));
  } else {
    list.append(plain("profile:signin", "login", "Войти в инфраструктуру"));
  }
  list.append(sep());
  list.append(plain("profile:import", "plug", "Подключить другой конфиг…"));
  if (signedIn) list.append(slow("profile:signout", "logout", "Выйти из аккаунта", "infra_signout"));
  list.append(slow("profile:forget", "unplug", "Отключить инфраструктуру", "infra_forget", "danger"));
  card.replaceChildren(head, list);
}

const APP_ROWS = [
  ["new-tab", "tab", "Новая вкладка", "Ctrl+T"],
  ["new-window", "window", "Новое окно", "Ctrl+N"],
  ["new-private-window", "incognito", "Новое окно в режиме инкогнито", "Ctrl+Shift+N"],
  "sep",
  ["app:pane:passwords", "key", "Пароли и автозаполнение"],
  ["app:history", "history", "История", "Ctrl+H"],
  ["app:downloads", "download", "Загрузки", "Ctrl+Shift+J"],
  ["clear-data", "trash", "Удалить данные о работе в браузере…", "Ctrl+Shift+Del"],
  "sep",
  "zoom",
  "sep",
  ["print", "print", "Печать…", "Ctrl+P"],
  ["translate-page", "translate", "Перевести"],
  ["find", "search", "Найти на странице", "Ctrl+F"],
  "copy-link",
  ["group", "app:tools", "tools", "Дополнительные инструменты", [
    ["voice", "headphones", "Синхронный перевод", "Ctrl+Shift+U"],
    ["studio", "star", "Tessary Studio"],
  ]],
  "sep",
  ["group", "app:toolbar", "toolbar", "Панель инструментов", [
    ["app:toolbar-settings", "sliders", "Настройка панели инструментов…"],
    ["app:toolbar-edit", "wand", "Быстрая настройка панели инструментов"],
  ]],
  "settings",
  ["app:about", "info", "О Velok App"],
  ["quit", "exit", "Выход"],
];

const CHIPS = [
  ["general", "gear", "Основные"],
  ["appearance", "palette", "Оформление"],
  ["language", "globe", "Язык"],
  ["agent", "dolphin", "Zarn-агент"],
  ["translate", "translate", "Перевод"],
  ["ai", "star", "ИИ"],
  ["noise", "noise", "Шумоподавление"],
  ["updates", "update", "Обновления"],
];

async function drawAppMenu() {
  const info = await invoke("app_menu_info").catch(() => ({ zoom: 1 }));
  const zoom = typeof info.zoom === "number" ? info.zoom : 1;
  const url = info.url || "";
  // A hint's keys as the interface language names them ("Strg+Umschalt+Entf").
  const keys = info.keys && typeof info.keys === "object" ? info.keys : {};
  const shown = (hint) => hint && hint.split("+").map((k) => (typeof keys[k] === "string" && keys[k]) || k).join("+");
  card.classList.add("appmenu");
  const list = el("div", "list");
  const groups = [];

  // Once an opened group has grown, the list scrolls as far as it takes to show it whole,
  // keeping its own row in sight.
  const reveal = (g) => {
    if (!g.row.classList.contains("open")) return;
    const l = list.getBoundingClientRect();
    const below = g.body.getBoundingClientRect().bottom - l.bottom;
    if (below > 0) list.scrollTop += Math.min(below, g.row.getBoundingClientRect().top - l.top);
  };
  const setOpen = (g, open) => {
    g.row.classList.toggle("open", open);
    g.body.classList.toggle("open", open);
    g.body.style.height = open ? g.body.scrollHeight + "px" : "0px";
  };
  const group = (id, ic, label, body, mainAction) => {
    const row = el("div", "group-row anim");
    const main = item({ id, ic, label });
    const more = el("button", "more");
    more.type = "button";
    more.title = t("Ещё");
    more.appendChild(icon("chevron"));
    row.append(main, more);
    const box = el("div", "group-body");
    box.appendChild(body);
    const g = { row, body: box };
    groups.push(g);
    box.addEventListener("transitionend", (e) => {
      if (e.target === box && e.propertyName === "height") reveal(g);
    });
    const toggle = () => {
      const open = !row.classList.contains("open");
      for (const other of groups) if (other !== g) setOpen(other, false);
      setOpen(g, open);
    };
    more.addEventListener("click", (e) => {
      e.stopPropagation();
      toggle();
    });
    main.addEventListener("click", () => (mainAction ? choose(mainAction) : toggle()));
    list.append(row, box);
  };

  for (const row of APP_ROWS) {
    if (row === "sep") {
      list.append(sep());
    } else if (row === "zoom") {
      const z = el("div", "zoom-row anim");
      const box = el("span", "ic");
      box.appendChild(icon("zoom"));
      const minus = el("button");
      minus.title = t("Уменьшить");
      minus.dataset.t = "zoom-out";
      minus.appendChild(icon("minus"));
      const value = el("button", "value", zoomPercent(zoom));
      value.title = t("Сбросить масштаб");
      value.dataset.t = "zoom";
      const plus = el("button");
      plus.title = t("Увеличить");
      plus.dataset.t = "zoom-in";
      plus.appendChild(icon("plus"));
      const full = el("button");
      full.title = t("Во весь экран");
      full.dataset.t = "fullscreen";
      full.appendChild(icon("fullscreen"));
      const step = (delta) => async () => {
        try {
          const f = await invoke("tab_zoom", { id: null, delta });
          if (typeof f === "number") value.textContent = zoomPercent(f);
        } catch (e) {
          // the shown value stays
        }
      };
      minus.addEventListener("click", step(-0.1));
      value.addEventListener("click", step(0));
      plus.addEventListener("click", step(0.1));
      full.addEventListener("click", () => choose("fullscreen"));
      z.append(box, el("span", "tx", t("Масштаб")), minus, value, plus, el("span", "divider"), full);
      list.append(z);
    } else if (row === "copy-link") {
      list.append(item({
        id: "app:copy-link", ic: "link", label: "Копировать ссылку на страницу",
        onClick: async () => {
          // Copied here: the main window has no focus while the menu is open.
          const ok = url ? await copyText(url) : false;
          choose(ok ? "app:link-copied" : "app:link-not-copied");
        },
      }));
    } else if (row === "settings") {
      const chips = el("div", "chips");
      for (const [pane, ic, label] of CHIPS) {
        const c = el("button", "chip");
        c.type = "button";
        c.title = t(label);
        c.dataset.t = "app:pane:" + pane;
        c.append(icon(ic), el("span", "", t(label)));
        c.addEventListener("click", () => choose("app:pane:" + pane));
        chips.append(c);
      }
      group("app:settings", "gear", "Настройки", chips, "app:pane:general");
    } else if (row[0] === "group") {
      const [, id, ic, label, rows] = row;
      const body = el("div", "list");
      for (const [rid, ric, rlabel, hint] of rows)
        body.append(item({ id: rid, ic: ric, label: rlabel, hint: shown(hint), cls: "small", onClick: () => choose(rid) }));
      group(id, ic, label, body);
    } else {
      const [id, ic, label, hint] = row;
      list.append(item({ id, ic, label, hint: shown(hint), onClick: () => choose(id) }));
    }
  }
  card.replaceChildren(list);
}

// Cards of other features register themselves here.
export const cards = {
  profile: drawProfile,
  appmenu: drawAppMenu,
  password: drawPassword,
  notifications: drawNotifications,
  voice: drawVoice,
  translate: drawTranslate,
};

async function draw() {
  const fn = cards[kind] || cards.profile;
  try {
    await fn({ card, state, invoke, emitToUi, listen, close, choose, item, sep, el, icon, t, tc, msg, reportReady });
  } catch (e) {
    card.className = "card error";
    card.textContent = msg(e);
  }
  reportReady();
}

function observeSize() {
  let first = true;
  new ResizeObserver(() => {
    const height = Math.ceil(card.getBoundingClientRect().height);
    const call = invoke("popup_resize", { height }).catch(() => {});
    if (first) {
      first = false;
      call.finally(() => requestAnimationFrame(() => {
        state.shown = true;
        document.body.classList.add("shown");
        // The rows overshoot while they grow in; the list scrolls only once every one has come
        // in (on a busy machine that is later than their timing says).
        const entrance = document.getAnimations().filter((a) => a.animationName === "item-in");
        Promise.allSettled(entrance.map((a) => a.finished)).then(() => document.body.classList.add("settled"));
      }));
    }
  }).observe(card);
}

async function start() {
  // From the first moment: a blur while the page still loads is not lost.
  const onBlur = blurCloser({ close, busy: () => state.busy, focused: () => document.hasFocus() });
  window.addEventListener("blur", () => onBlur.blur());
  window.addEventListener("focus", () => onBlur.focus());
  invoke("e2e_config").then((cfg) => onBlur.decide(!!(cfg && cfg.enabled)), () => onBlur.decide(false));
  const look = appearance();
  if (window.vkTheme) window.vkTheme.apply(look);
  if (window.vkI18n) await window.vkI18n.load(look.language || "ru").catch(() => {});
  if (typeof width === "number" && Number.isFinite(width)) card.style.width = width + "px";
  // The tallest the popup may grow in its window: the app menu's list grows to it before it
  // scrolls.
  const maxHeight = window.__POPUP_MAX_HEIGHT;
  if (typeof maxHeight === "number" && Number.isFinite(maxHeight)) card.style.setProperty("--popup-max", maxHeight + "px");
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !state.busy) close();
  });
  listen("popup:test", (p) => {
    const c = p && p.click;
    const all = card.querySelectorAll(".item, .thumb");
    const target = typeof c === "number" ? all[c] : typeof c === "string" ? card.querySelector(c) : null;
    if (target) target.click();
  }).catch(() => {});
  // The popup is sized and shown once its card has content: sized for the empty card, it would
  // show that first, and the rows that came after would not count as coming in.
  const drawn = new MutationObserver(() => {
    if (!card.hasChildNodes()) return;
    drawn.disconnect();
    observeSize();
  });
  drawn.observe(card, { childList: true });
  await draw();
}

start();
