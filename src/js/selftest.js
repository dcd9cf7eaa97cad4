// The self-test run: drives the page like a user, records named checks, asks the driver for a
// screenshot at named marks, writes the report and ends the program. Loaded only in self-test
// mode; everything it needs comes through `ui`, the bridge and the agent's page functions.

import { searchResults } from "./agent/page-scripts.js";
import { studioBounds } from "./studio/frame.js";
import { zarn } from "./shared/bridge.js";
import { TAB_ICONS } from "./tabs/tabstrip.js";
import { readToolbar } from "./toolbar/rules.js";

const results = [];
const log = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls fn until it gives a truthy value; exceptions count as "not yet"; null on time-out.
export async function until(fn, timeout = 20000, step = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() >= end) return null;
    await sleep(step);
  }
}

const text = (v) => {
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
};

export function check(name, ok, detail = "") {
  results.push({ name, ok: !!ok, detail: text(detail ?? "").slice(0, 300) });
}

const note = (line) => log.push(String(line));
const mark = (name) => zarn.e2e.mark(name).catch((e) => note(`mark ${name}: ${e}`));

// ---------------------------------------------------------------- page helpers

let ui;
let cfg;
const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
const visible = (n) => !!n && !n.hidden && n.offsetParent !== null;

async function send(prompt) {
  const box = $("#prompt");
  const stop = $("#stop");
  const running = () => !stop.hidden && visible(stop);
  // The turn starts once the program has given the page's state, which may take a while: its
  // end is looked for only after its stop button has shown (even if it hid again between two
  // looks) or an error has come in its place.
  let shown = false;
  const watch = new MutationObserver((changes) => {
    if (changes.some((c) => c.oldValue !== null)) shown = true;
  });
  watch.observe(stop, { attributes: true, attributeFilter: ["hidden"], attributeOldValue: true });
  const earlier = $$("#messages > *").length;
  const failed = () => $$("#messages > *").slice(earlier).some((m) => m.classList.contains("error"));
  box.value = prompt;
  box.dispatchEvent(new Event("input", { bubbles: true }));
  $("#composer").requestSubmit();
  const started = await until(() => shown || running() || failed(), 60000);
  watch.disconnect();
  const done = !!started && (await until(() => !running(), 60000));
  // An answer that never ends is stopped, as a user would, so that the next steps can go on.
  if (!done) {
    note(`send: no end of the answer to "${prompt.slice(0, 40)}" in 60 s${started ? ", stopped" : ", no start"}`);
    stop.click();
    await until(() => stop.hidden, 5000);
  }
  // The answer may be drawn a moment after the stop button hides.
  await until(() => {
    const t = lastMessage()?.textContent?.trim();
    return t && t !== prompt.trim();
  }, 2000);
  return done;
}

// Sends a prompt and answers every confirmation card it brings before the answer ends;
// `beforeAnswer` runs while the first card is shown. True when a card was asked.
async function sendAnswering(prompt, yes, beforeAnswer) {
  let ended = false;
  const sending = send(prompt).then(() => {
    ended = true;
  });
  const cardOpen = () => $$("#messages .confirm-buttons button").length > 0;
  let asked = false;
  for (;;) {
    const card = await until(() => ended || cardOpen(), 60000);
    if (!card || !cardOpen()) break;
    if (!asked) await beforeAnswer?.();
    asked = true;
    await answerCard(yes);
    await until(() => !cardOpen(), 5000);
  }
  await sending;
  return asked;
}

const tabList = () => zarn.tabs.list();
const activeTab = async () => {
  const l = await tabList();
  return l.tabs.find((t) => t.id === l.activeId);
};
const evalTab = (id, script) => zarn.tabs.eval(id, script, 10000);
// A page promise's outcome: the page keeps it in a global that is then read, since a script's
// value comes back at once, before a promise settles. Each question has its own place there, so
// that the late answer of one given up on is never read as the answer of the next.
let questions = 0;
export async function evalTabAsync(id, promiseScript, timeout = 10000) {
  const n = ++questions;
  await evalTab(id, `(window.__stOut ||= {})[${n}] = null; Promise.resolve().then(() => ${promiseScript}).then(
    (v) => { window.__stOut[${n}] = JSON.stringify({ value: String(v) }); },
    (e) => { window.__stOut[${n}] = JSON.stringify({ error: String(e) }); }), true`);
  const look = async () => {
    // A text result comes back parsed as JSON.
    const v = await evalTab(id, `(window.__stOut || {})[${n}] || 'null'`);
    return typeof v === "string" ? JSON.parse(v) : v;
  };
  // A look can take seconds to come back on a loaded machine, so the last one before the limit
  // may have been made before the answer came: one more look is made once the limit has passed.
  const out = (await until(look, timeout)) ?? (await look().catch(() => null));
  return out ?? { error: "no answer from the page" };
}

async function openTab(url) {
  const t = await zarn.tabs.create(url, true, true);
  const id = t?.id ?? (await activeTab())?.id;
  await zarn.tabs.waitLoad(id, 10000).catch(() => {});
  return id;
}

async function closeTab(id) {
  await zarn.tabs.close(id).catch(() => {});
}

const lastMessage = () => {
  const all = $$("#messages > *");
  return all[all.length - 1];
};

// ---------------------------------------------------------------- popup watching

let lastPopup = null;
zarn.popup.onReady((p) => {
  lastPopup = p;
});

// Every unread count the program announces, in order, from the start of the run.
const unreadCounts = [];
zarn.mirelo.onCount((n) => {
  unreadCounts.push(n);
});

function waitPopup(kind, test = () => true) {
  return until(() => (lastPopup && lastPopup.kind === kind && test(lastPopup) ? lastPopup : null), 10000);
}

async function popupClosed() {
  await until(() => !ui.popup.kind, 10000);
  await sleep(400);
}

async function openPopupFrom(kind, button) {
  await popupClosed();
  lastPopup = null;
  ui.openPopup(kind, button);
  return waitPopup(kind);
}

const closePopup = () => invokeQuiet("popup_close");
// The popup page clicks the first element of its card that the selector finds.
const clickInPopup = (selector) => zarn.popup.test({ click: selector });
const invokeQuiet = (name, args) => window.__VELOK__.invoke(name, args).catch((e) => String(e));

// ---------------------------------------------------------------- the steps

const base = () => cfg.base;
const foreign = () => cfg.base.replace("127.0.0.1", "localhost");
const host = () => ui.state.infra?.host || ui.state.infra?.config?.host || "";

function serviceButtons() {
  return $$("#services button.svc");
}

async function stepStart() {
  await sleep(1500);
  await mark("01-start");
}

const drawerWidth = () => $("#services .svc-drawer")?.getBoundingClientRect().width ?? 0;
const pinnedButtons = () => $$("#services > button.svc");

async function stepServices() {
  const services = (ui.state.infra?.services || []).filter((x) => x.id !== "settings");
  const buttons = (await until(() => (serviceButtons().length ? serviceButtons() : null), 10000)) || [];
  check("7 service buttons enabled with config",
    ui.state.infra?.configured === true && services.length === 7 && buttons.length === 7 &&
      buttons.every((b) => !b.disabled) && services.every((x) => !!x.url),
    `configured ${ui.state.infra?.configured}, services ${services.length}, buttons ${buttons.length}`);
  // The profile button opens the profile menu and the bell the notifications: neither is a
  // settings button of its own.
  const infraBtn = $$("#toolbar button").filter((b) => /инфраструктур/i.test(b.title) && !["profile", "notif"].includes(b.id));
  check("no separate infrastructure settings button in the toolbar (profile menu has it)",
    infraBtn.length === 0, `found ${infraBtn.map((b) => b.title).join(", ")}`);
  const mail = buttons.find((b) => b.title.startsWith("Mail "));
  mail?.click();
  const opened = await until(async () => {
    const t = await activeTab();
    return t && t.url.startsWith(`https://mail.${host()}`) ? t : null;
  }, 10000);
  check("Mail button opens https://mail.<host>", !!opened, `active ${text((await activeTab())?.url)}, host ${host()}`);
  const count = (await tabList()).tabs.length;
  await zarn.tabs.create("about:blank", true, false).catch(() => {});
  mail?.click();
  const back = await until(async () => (await tabList()).activeId === opened?.id, 5000);
  const after = await tabList();
  check("second click switches to the open service tab", !!opened && !!back && after.tabs.length === count + 1,
    `tabs ${count}→${after.tabs.length}, active ${text(after.tabs.find((t) => t.id === after.activeId)?.url)}`);
  const pinned = pinnedButtons();
  check("services collapsed to Dashboard by default",
    !$("#services").classList.contains("open") && pinned.length === 1 && pinned[0].title.startsWith("Dashboard") && drawerWidth() < 2,
    `pinned ${pinned.map((b) => b.title.split(" —")[0]).join(", ")}, drawer ${drawerWidth()} px`);
  const arrow = $("#services .svc-arrow");
  arrow?.click();
  const out = await until(() => $("#services").classList.contains("open") && drawerWidth() >= 6 * 20, 3000);
  check("arrow slides the other services out", !!out, `drawer ${drawerWidth()} px, open ${$("#services").classList.contains("open")}`);
  arrow?.click();
  const drawer = $("#services .svc-drawer");
  await until(() => !$("#services").classList.contains("open") && drawerWidth() < 2 && !drawer?.getAnimations().length, 5000);
  arrow?.click();
  // The drawer at points of its slide, each read by seeking its transition in the same task as
  // the click, so however few frames a loaded machine draws, every point is looked at: its width,
  // and the gap between its last button and the arrow, which must not jump.
  const slide = drawer?.getAnimations().find((a) => a.transitionProperty === "max-width");
  const span = Number(slide?.effect?.getTiming().duration) || 0;
  const points = [0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99];
  const widths = [];
  const gaps = [];
  if (slide && span > 0) {
    for (const f of points) {
      slide.currentTime = f * span;
      widths.push(drawerWidth());
      const inDrawer = $$("#services .svc-drawer button.svc");
      const last = inDrawer[inDrawer.length - 1];
      if (last && arrow) gaps.push(arrow.getBoundingClientRect().left - last.getBoundingClientRect().right);
    }
    slide.currentTime = 0;
  }
  // Then it runs as usual, to its end.
  await until(() => drawer && !drawer.getAnimations().length && $("#services").classList.contains("open"), 5000);
  const spread = gaps.length ? Math.max(...gaps) - Math.min(...gaps) : Infinity;
  // The drawer opens through widths between shut and open, never narrowing on the way.
  const full = drawerWidth();
  const between = [...new Set(widths.filter((w) => w > 2 && w < full - 2).map(Math.round))];
  const widening = widths.every((w, i) => i === 0 || w >= widths[i - 1] - 0.5);
  check("services slide out like a drawer (no jumps)",
    gaps.length === points.length && spread <= 2 && between.length >= 2 && widening,
    `${slide ? "" : "no slide; "}gap at ${gaps.length} of ${points.length} points from ${Math.min(...gaps)} to ${Math.max(...gaps)} px; ` +
      `widths on the way ${text(widths.map(Math.round))} of ${Math.round(full)} px, ${widening ? "widening" : "narrowing somewhere"}`);
  await sleep(300);
  await mark("02-services-open");
  const other = $$("#services .svc-drawer button.svc").find((b) => b.title.startsWith("Calendar"));
  other?.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
  const pinnedNow = await until(() => {
    const p = pinnedButtons();
    return p.length === 2 && p[0].title.startsWith("Dashboard") && p[1].title.startsWith("Calendar");
  }, 3000);
  check("right click pins a service next to Dashboard", !!pinnedNow,
    `pinned ${pinnedButtons().map((b) => b.title.split(" —")[0]).join(", ")}; setting ${text(ui.state.settings?.pinnedServices)}`);
  $("#services .svc-arrow")?.click();
  const folded = await until(() => !$("#services").classList.contains("open") && drawerWidth() < 2, 3000);
  check("arrow folds the services back", !!folded, `drawer ${drawerWidth()} px`);
  // The icons are drawn in the accent colour: a mask filled with it, or the accent as colour.
  const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
  const icon = $("#services button.svc");
  const look = icon ? getComputedStyle(icon.firstElementChild || icon) : null;
  const tinted = !!look && !!accent && [look.backgroundColor, look.color, look.fill].some((c) => sameColour(c, accent)) &&
    (look.maskImage || look.webkitMaskImage || "none") !== "none";
  // Another accent chosen in the settings: the icons take it too.
  const otherAccent = sameColour(accent, "#2e7d32") ? "#6a1b9a" : "#2e7d32";
  const accentBefore = ui.state.settings?.accent ?? null;
  await zarn.settings.update({ accent: otherAccent }).catch((e) => note(`accent: ${e}`));
  const iconLook = () => {
    const n = $("#services button.svc");
    return n ? getComputedStyle(n.firstElementChild || n) : null;
  };
  const followed = tinted && (await until(() => [iconLook()?.backgroundColor, iconLook()?.color].some((c) => sameColour(c, otherAccent)), 5000));
  const drawnWithOther = iconLook()?.backgroundColor;
  await zarn.settings.update({ accent: accentBefore }).catch(() => {});
  check("service icons follow the theme accent", !!followed,
    `accent ${accent}; icon colour ${look?.color}, background ${look?.backgroundColor}, mask ${look?.webkitMaskImage}; ` +
      `with ${otherAccent}: background ${drawnWithOther}`);
  await zarn.settings.update({ pinnedServices: ["dashboard"], servicesOpen: false }).catch(() => {});
  ui.state.settings = { ...ui.state.settings, pinnedServices: ["dashboard"], servicesOpen: false };
  ui.renderServices();
}

// Two CSS colours alike once the page has resolved them.
function sameColour(a, b) {
  const probe = document.createElement("i");
  document.body.append(probe);
  const resolved = (c) => {
    probe.style.color = "";
    probe.style.color = c;
    return probe.style.color ? getComputedStyle(probe).color : null;
  };
  const x = resolved(a);
  const y = resolved(b);
  probe.remove();
  return x !== null && x === y;
}

// The new-tab button's tab once it is active and loaded; start pages are listed without their
// address.
async function openNewTab(timeout) {
  const before = (await activeTab())?.id;
  $("#newtab").click();
  return until(async () => {
    const a = await activeTab();
    return a && a.id !== before && a.url === "" && !a.loading ? a : null;
  }, timeout);
}

async function stepNewTab() {
  const t = await openNewTab(10000);
  check("new tab page opens", !!t, text((await activeTab())?.url));
  // What the strip draws for it: the new-tab glyph in the muted outline, no picture of a site.
  const drawnIcon = () => {
    const box = $(`#tabs .tab.active[data-id="${t?.id}"] .icon`);
    const kids = box ? [...box.children] : [];
    const svg = kids.length === 1 && kids[0].matches("svg.fav.neutral") ? kids[0] : null;
    const look = svg ? getComputedStyle(svg) : null;
    const r = svg?.getBoundingClientRect();
    return {
      drawn: kids.map((k) => k.tagName.toLowerCase() + (k.getAttribute("class") ? "." + k.getAttribute("class").split(" ").join(".") : "")),
      glyph: svg ? $$("path", svg).map((p) => p.getAttribute("d")).join("|") === TAB_ICONS.newtab.join("|") : false,
      outline: !!look && look.fill === "none" && look.stroke !== "none" && r.width >= 12 && r.height >= 12,
    };
  };
  const icon = t ? await until(() => {
    const d = drawnIcon();
    return d.glyph && d.outline ? d : null;
  }, 5000) : null;
  check("new tab has a neutral icon", !!icon && !t.favicon, `favicon ${text(t?.favicon)}; drawn ${text(drawnIcon())}`);
  await mark("00-newtab");
  const tiles = t ? await evalTab(t.id, "document.querySelectorAll('.nt-tile').length").catch((e) => String(e)) : 0;
  check("new tab page shows 8 service tiles", tiles === 8, `tiles ${text(tiles)}`);
  // The test server's port on another loopback address, where nothing listens (a port the
  // engine keeps closed by itself, such as 9, would fail without any connection tried).
  const dead = await openTab(`http://127.0.0.2:${new URL(base()).port}/`);
  const ended = await until(async () => {
    const a = (await tabList()).tabs.find((x) => x.id === dead);
    return a && !a.loading ? a : null;
  }, 15000);
  // The engine's error page stands in for the page, naming the refused connection.
  const shown = ended ? await evalTab(dead, "JSON.stringify({ page: location.href, text: document.body?.innerText || '' })").catch((e) => ({ error: String(e) })) : null;
  check("failed load ends (connection refused)",
    !!ended && /^chrome-error:/.test(shown?.page || "") && /ERR_CONNECTION_REFUSED/.test(shown?.text || ""),
    `${ended ? "ended" : "still loading"}; ${text(shown).slice(0, 200)}`);
  await closeTab(dead);
  if (t) await closeTab(t.id);
}

// Once the element's running animations and transitions have ended (or been taken away).
const settled = (node) => Promise.all(node.getAnimations().map((a) => a.finished.catch(() => {})));

// Past this a picture that has neither loaded nor failed counts as not drawn: far beyond what
// a loopback picture takes on a busy machine, short of the run's own limit.
const PICTURE_LIMIT_MS = 60000;

// The pictures of `imgs` once each has loaded or failed, by its own events: those loaded as
// "path WxH", sorted, and how many were still loading at the limit.
export async function picturesDrawn(imgs, limit = PICTURE_LIMIT_MS) {
  const ended = (img) => img.complete || new Promise((resolve) => {
    img.addEventListener("load", resolve, { once: true });
    img.addEventListener("error", resolve, { once: true });
  });
  let timer;
  await Promise.race([
    Promise.all(imgs.map(ended)),
    new Promise((resolve) => { timer = setTimeout(resolve, limit); }),
  ]);
  clearTimeout(timer);
  const drawn = imgs.filter((i) => i.complete && i.naturalWidth > 0)
    .map((i) => `${new URL(i.src, location.href).pathname} ${i.naturalWidth}x${i.naturalHeight}`).sort();
  return { drawn, waiting: imgs.filter((i) => !i.complete).length };
}

// How often the test server's "/page" says "Hello", whatever the case.
const PAGE_HELLOS = 3;

async function stepCommands() {
  ui.setSidebar?.(true);
  const before = (await tabList()).tabs.length;
  await send(`/open ${base()}/page`);
  const opened = await until(async () => {
    const a = await activeTab();
    return a && a.url.startsWith(`${base()}/page`) ? a : null;
  }, 10000);
  check("/open opens the page in a new active tab", !!opened && (await tabList()).tabs.length === before + 1,
    text((await activeTab())?.url));
  await mark("02-commands");
  if (opened) await zarn.tabs.waitLoad(opened.id, 10000).catch(() => {});
  const snap = await ui.tools.execute("browser_snapshot", {}).catch((e) => String(e));
  // Numbered from 1 without a gap, one number for each of the page's two links at least.
  const numbers = [...text(snap).matchAll(/\[(\d+)\] /g)].map((m) => Number(m[1]));
  check("snapshot numbers interactive elements",
    numbers.length >= 2 && numbers.every((n, i) => n === i + 1) && /\[\d+\] link \\?\x22open beside/.test(text(snap)),
    `numbers ${text(numbers)}; ${text(snap).slice(0, 160)}`);
  await send("/find Hello");
  // The answer is drawn after the stop button hides; the test page says "Hello" three times.
  const found = (await until(() => {
    const t = lastMessage()?.textContent || "";
    return /\d/.test(t) ? t : null;
  }, 5000)) || lastMessage()?.textContent || "";
  check("/find counts matches", new RegExp(`совпадений: ${PAGE_HELLOS}(\\D|$)`).test(found), found.slice(0, 200)); // i18n-skip
  const imagesBefore = new Set($$("#messages img"));
  await send("/images");
  // The test page's two pictures, each loaded at its own size: the answer has put them in the
  // panel by its end, and each is read once its load has ended.
  const pictures = await picturesDrawn($$("#messages img").filter((i) => !imagesBefore.has(i)));
  check("/images shows images in panel", text(pictures.drawn) === text(["/img/a.png 320x200", "/img/b.png 240x160"]),
    `drawn ${text(pictures.drawn)}${pictures.waiting ? `; ${pictures.waiting} still loading after ${PICTURE_LIMIT_MS / 1000} s` : ""}`);
  return opened?.id;
}

async function stepFind() {
  ui.openFind();
  const input = $("#find-input");
  input.value = "Hello";
  input.dispatchEvent(new Event("input", { bubbles: true }));
  const counted = await until(() => new RegExp(`^1 из ${PAGE_HELLOS}$`).test($("#find-count").textContent), 5000); // i18n-skip
  check("find bar counts matches", !!counted, $("#find-count").textContent);
  await mark("03-find");
  ui.closeFind();
}

async function stepPageTools() {
  const id = await openTab(`${base()}/form`);
  const snap = text(await ui.tools.execute("browser_snapshot", { tab_id: id }).catch((e) => String(e)));
  const field = snap.match(/\[(\d+)\] (input|textbox|searchbox)/);
  const button = snap.match(/\[(\d+)\] button/);
  if (!field || !button) {
    check("type + click submits the form", false, `snapshot lacks the field or the button: ${snap.slice(0, 200)}`);
  } else {
    await ui.tools.execute("browser_type", { tab_id: id, element: Number(field[1]), text: "velok" }).catch(() => {});
    await ui.tools.execute("browser_click", { tab_id: id, element: Number(button[1]) }).catch(() => {});
    const sent = await until(async () => /q=velok/.test((await tabList()).tabs.find((t) => t.id === id)?.url || ""), 10000);
    check("type + click submits the form", !!sent, (await tabList()).tabs.find((t) => t.id === id)?.url);
  }
  await zarn.tabs.navigate(`${base()}/form`, id).catch(() => {});
  await zarn.tabs.waitLoad(id, 10000).catch(() => {});
  await evalTab(id, "document.querySelector('input[name=q]').focus(), document.querySelector('input[name=q]').value = 'enter', true");
  await ui.tools.execute("browser_press", { tab_id: id, key: "Enter" }).catch(() => {});
  const entered = await until(async () => /q=enter/.test((await tabList()).tabs.find((t) => t.id === id)?.url || ""), 10000);
  check("browser_press Enter submits the form", !!entered, (await tabList()).tabs.find((t) => t.id === id)?.url);
  // The engines' own pages are out of reach here: a results page of none of them, read by the
  // page function web_search reads its tab with.
  const resultsTab = await openTab(`${base()}/search?q=velok`);
  const extracted = await ui.tools.run(resultsTab, searchResults, { limit: 8 }).catch((e) => String(e));
  const got = (extracted?.results || []).map((r) => `${r.title} | ${r.url} | ${r.snippet}`);
  const want = [`Result one | ${base()}/page | First result text`, `Result two | ${base()}/page2 | Second result text`];
  check("search results extraction (generic fallback)", text(got) === text(want), text(extracted).slice(0, 200));
  await closeTab(resultsTab);
  await zarn.tabs.navigate(`${base()}/page`, id).catch(() => {});
  await zarn.tabs.waitLoad(id, 10000).catch(() => {});
  const count = (await tabList()).tabs.length;
  // A script's click opens no window without a user's gesture: the agent's click tool does it.
  const links = text(await ui.tools.execute("browser_snapshot", { tab_id: id }).catch((e) => String(e)));
  const blank = links.match(/\[(\d+)\] link \\?\x22open beside/);
  if (blank) await ui.tools.execute("browser_click", { tab_id: id, element: Number(blank[1]) }).catch((e) => note(`click: ${e}`));
  else note(`no link in the snapshot: ${links.slice(0, 200)}`);
  const grew = await until(async () => (await tabList()).tabs.length === count + 1, 10000);
  check("click on target=_blank link opens a new tab", !!grew, `tabs ${count}→${(await tabList()).tabs.length}`);
  return id;
}

// The history command's list, or its failure as {error}: a failing call is no empty list.
async function historyList(since = null) {
  const r = await zarn.history.list("", null, since, 100).catch((e) => ({ error: String(e) }));
  return Array.isArray(r?.items) ? r.items : { error: r?.error ?? `no list: ${text(r).slice(0, 80)}` };
}

async function stepHistory() {
  const before = (await tabList()).activeId;
  const items = await historyList();
  check("history records visited pages", Array.isArray(items) && items.some((h) => String(h.url).startsWith(base())),
    Array.isArray(items) ? `entries ${items.length}` : items.error);
  ui.library.open("history");
  await sleep(500);
  await mark("04a-history");
  const rows = await until(() => $$("#lib-list .lib-day").length > 0 && $$("#lib-list .lib-row").length > 0, 5000);
  check("history dialog lists pages by day", !!rows, `days ${$$("#lib-list .lib-day").length}, rows ${$$("#lib-list .lib-row").length}`);
  const search = $("#lib-search");
  search.value = "Form page";
  search.dispatchEvent(new Event("input", { bubbles: true }));
  const filtered = await until(() => $$("#lib-list .lib-row").length > 0 && $$("#lib-list .lib-row").every((r) => /form/i.test(r.textContent)), 5000);
  check("history search filters the list", !!filtered, $("#lib-list").textContent.slice(0, 200));
  const target = Array.isArray(items) ? items.find((h) => /\/form/.test(h.url)) : null;
  const removed = target ? await zarn.history.remove([target.id]).then(() => null, (e) => String(e)) : "no /form visit to remove";
  const after = removed ? null : await historyList();
  check("a page is removed from history", !removed && Array.isArray(after) && !after.some((h) => h.id === target.id),
    removed || (Array.isArray(after) ? `target ${text(target.url)}, entries ${items.length} → ${after.length}` : after.error));
  // A period that starts in the middle of the visits keeps exactly the newer ones; the dialog's
  // period control lists what the command gives for it.
  const kept = Array.isArray(after) ? after : [];
  const times = [...new Set(kept.map((h) => h.time))].sort((a, b) => a - b);
  const since = times[Math.floor(times.length / 2)];
  const newer = times.length > 1 ? await historyList(since) : { error: `visits at ${times.length} moments, none to split` };
  const split = Array.isArray(newer) && newer.length > 0 && newer.length < kept.length &&
    newer.length === kept.filter((h) => h.time >= since).length && newer.every((h) => h.time >= since);
  search.value = "";
  search.dispatchEvent(new Event("input", { bubbles: true }));
  const range = $("#lib-range");
  if (range) {
    range.value = "hour";
    range.dispatchEvent(new Event("change", { bubbles: true }));
  }
  const lastHour = await historyList(Date.now() - 3600e3);
  const rangeListed = !!range && Array.isArray(lastHour) && lastHour.length > 0 &&
    (await until(() => $$("#lib-list .lib-row").length === lastHour.length, 5000));
  check("history period filter limits the list", split && !!rangeListed,
    `${Array.isArray(newer) ? `from the middle ${newer.length} of ${kept.length}` : newer.error}; ` +
      `dialog ${range ? `"${range.value}" rows ${$$("#lib-list .lib-row").length}` : "has no period control"}, ` +
      `command ${Array.isArray(lastHour) ? lastHour.length : lastHour.error}`);
  if (range) {
    range.value = "all";
    range.dispatchEvent(new Event("change", { bubbles: true }));
  }
  $("#library-dialog")?.close?.();
  const dl = await openTab(`${base()}/download/report.txt`);
  const recorded = await until(async () => {
    const l = await zarn.downloads.list("");
    return Array.isArray(l) && l.some((d) => /report\.txt/.test(d.name || d.path || "")) ? l : null;
  }, 15000);
  check("downloads are recorded", !!recorded, text(await zarn.downloads.list("").catch((e) => String(e))));
  const btn = await until(() => visible($("#downloads-btn")), 5000);
  check("downloads button shows up", !!btn, `hidden ${$("#downloads-btn").hidden}`);
  await mark("04b-downloads");
  ui.library.open("downloads");
  const listed = await until(() => /report\.txt/.test($("#lib-list").textContent), 5000);
  check("downloads tab lists the file", !!listed, $("#lib-list").textContent.slice(0, 200));
  $("#library-dialog")?.close?.();
  await closeTab(dl);
  if (before) await zarn.tabs.activate(before).catch(() => {});
}

// A request to the test server from this page, whose policy lets it load pictures from
// anywhere but fetch nothing: settles once the server has answered (or failed to).
function ping(path) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = img.onerror = () => resolve(img.naturalWidth > 0);
    img.src = `${base()}${path}${path.includes("?") ? "&" : "?"}t=${Date.now()}-${Math.random()}`;
  });
}

async function stepAgent() {
  await mark("04-agent");
  // The panel already shows the pictures of "/images": only this answer's count.
  const imagesBefore = $$("#messages img").length;
  // The slash commands drew tool blocks of their own: only the ones this prompt brings count.
  const toolsBefore = new Set($$("#messages .msg.tool"));
  // The answer's text as the panel draws it while it streams: seen at several lengths, each
  // the start of the next. The model sends its next word once the page has drawn the last.
  const grown = [];
  const answersBefore = new Set($$("#messages .msg.assistant"));
  const growth = new MutationObserver(() => {
    const last = lastMessage();
    if (!last?.matches?.(".msg.assistant") || answersBefore.has(last)) return;
    const t = last.textContent || "";
    if (t && t !== grown.at(-1)) {
      grown.push(t);
      ping("/llm/drawn");
    }
  });
  growth.observe($("#messages"), { childList: true, subtree: true, characterData: true });
  await ping("/llm/pace?on=1");
  try {
    await send("Открой страницу и покажи картинки"); // i18n-skip
  } finally {
    growth.disconnect();
    await ping("/llm/pace?on=0");
  }
  const answer = lastMessage()?.textContent || "";
  const tools = $$("#messages .msg.tool").filter((n) => !toolsBefore.has(n));
  const streamed = grown.length >= 3 && grown.every((t, i) => i === 0 || t.startsWith(grown[i - 1].trimEnd())) && grown.at(-1) === answer;
  check("agent loop: tools + streamed answer", /Готово/.test(answer) && tools.length >= 2 && streamed,
    `tool blocks of this prompt ${tools.length}; answer seen at ${grown.length} lengths${streamed ? "" : ` ${text(grown.map((t) => t.length))}`}; ${answer.slice(0, 120)}`);
  const imagesNow = $$("#messages img").length;
  check("agent showed images", imagesNow > imagesBefore, `images ${imagesBefore} → ${imagesNow}`);
}

async function stepImport() {
  const bad = cfg.config2 ? cfg.config2.replace(/\.json$/, "-bad.json") : "";
  const first = host();
  const refused = await zarn.e2e.importConfig(bad).catch((e) => ({ ok: false, error: String(e) }));
  // Refused for the hash it lacks, and the first configuration stays.
  const now = (await zarn.getState().catch(() => ({})))?.infra;
  const stayed = now?.host || now?.config?.host || null;
  check("import rejects a config without hash", refused?.ok === false && /\bhash\b/.test(refused.error || "") && !!first && stayed === first,
    `${text(refused)}; host ${first} → ${stayed}`);
  const ok = await zarn.e2e.importConfig(cfg.config2 || "").catch((e) => ({ ok: false, error: String(e) }));
  const switched = ok?.ok === true && !!ok.host && ok.host !== first && (await until(() => host() === ok.host, 10000));
  check("import switches infrastructure host", !!switched, `${text(ok)}; host ${first} → ${host()}`);
  const signin = await openTab(`${cfg.mireloBase}/__pwa/signin`);
  const profile = await until(() => (ui.state.profile?.signedIn ? ui.state.profile : null), 15000);
  check("profile from access_token cookie", !!profile && /Тест|Test/.test(profile.name || ""), text(ui.state.profile));
  const avatar = $("#avatar");
  check("avatar shows initials or picture", /\S/.test(avatar.textContent) || !!avatar.style.backgroundImage,
    `text "${avatar.textContent}", picture ${!!avatar.style.backgroundImage}`);
  // The cookies stay; the page would sign the user in again when a session end reloads it.
  await closeTab(signin);
}

async function stepInfra() {
  // The service's count as fetched, then one more once its WebSocket has pushed a notification.
  const pushed = () => unreadCounts.some((n, i) => n > 0 && unreadCounts.indexOf(n + 1, i + 1) > i);
  const counted = await until(pushed, 20000);
  check("unread counter: fetched, then updated by a WebSocket event", !!counted && ui.state.notifications === unreadCounts.at(-1),
    `counts ${text(unreadCounts)}, shown ${ui.state.notifications}`);
  check("bell with badge on the toolbar", visible($("#notif")) && visible($("#notif-badge")),
    `badge "${$("#notif-badge")?.textContent}"`);
  const list = await zarn.mirelo.notifications().catch((e) => String(e));
  // The service's unread-mail notification, in Russian, leading to the mail service.
  const mailItem = (list?.items || []).find((n) => n.title === "Непрочитанные письма: 3"); // i18n-skip
  check("notification list with Russian texts and routes", !!mailItem && mailItem.url === `https://mail.${host()}/`,
    text(list).slice(0, 200));
  const opened = await openPopupFrom("notifications", $("#notif"));
  // Its rows are the service's notifications, by their titles and in their order.
  const titles = (list?.items || []).map((n) => n.title);
  const p = opened && titles.length >= 2 ? await waitPopup("notifications", (x) => text(x.texts) === text(titles)) : null;
  check("notifications popup lists the unread notifications", !!p, `rows ${text(lastPopup?.texts)}, the service's ${text(titles)}`);
  await mark("06-notifications");
  zarn.popup.test({ click: 0 });
  const closed = await until(() => !ui.popup.kind, 5000);
  check("popup closes after choosing a notification", !!closed, `popup ${ui.popup.kind}`);
  const pic = await until(() => /url\(/.test($("#avatar").style.backgroundImage), 10000);
  check("avatar picture from ssopwa", !!pic, $("#avatar").style.backgroundImage);
  const menu = await openPopupFrom("profile", $("#profile"));
  const texts = menu?.texts || [];
  check("profile popup: account items for a signed-in user, no avatar or Dashboard",
    texts.includes("account") && texts.includes("profile:sync-keys") && texts.includes("profile:signout") &&
      !texts.some((x) => String(x).startsWith("avatar:") || /dashboard/i.test(x)), text(texts));
  await mark("07-profile");
  const toastBefore = $("#toast").textContent;
  clickInPopup('[data-t="profile:sync-keys"]');
  const synced = await until(() => $("#toast").textContent !== toastBefore && /успешно/.test($("#toast").textContent), 15000);
  check("PGP keys synchronized from the profile menu", !!synced, $("#toast").textContent);
  await closePopup();
  const tab = await openTab(`${cfg.mireloBase}/__pwa/storage`);
  const stored = await evalTabAsync(tab, "window.MireloStorage ? MireloStorage.get('public_key') : 'no MireloStorage'").catch((e) => String(e));
  check("MireloStorage on infrastructure page returns synced key", /BEGIN PGP/.test(text(stored)), text(stored).slice(0, 200));
  await closeTab(tab);
}

async function answerCard(yes) {
  const card = await until(() => $$("#messages .confirm-buttons").find((b) => b.querySelector("button")), 20000);
  if (!card) return false;
  const btn = $$("button", card).find((b) => (yes ? /Выполнить/ : /Отмена/).test(b.textContent));
  btn?.click();
  return !!btn;
}

const answerText = () => lastMessage()?.textContent?.slice(0, 200) || "";

// What the test server's services were sent, by its own record: a page of that server reads it.
async function received() {
  const id = await openTab(`${base()}/page2`);
  const r = await evalTabAsync(id, "fetch('/received').then((r) => r.text())");
  await closeTab(id);
  try {
    return JSON.parse(r.value);
  } catch {
    return { error: r.error ?? `no record: ${text(r).slice(0, 80)}` };
  }
}

// Files pasted into the prompt, as the user pastes them; true once their chips are drawn.
async function pasteFiles(files) {
  const dt = new DataTransfer();
  for (const f of files) dt.items.add(f);
  const before = $$("#attachments > *").length;
  $("#prompt").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  return until(() => $$("#attachments > *").length === before + files.length, 10000);
}

async function stepServiceTools() {
  const calendarAsked = await sendAnswering("Какие у меня встречи сегодня?", true); // i18n-skip
  check("services: calendar events listed without a confirmation", !calendarAsked && /Планёрка/.test(answerText()), answerText());
  const mailAsked = await sendAnswering("Отправь письмо ivan@corp.example с темой Привет", true, async () => { // i18n-skip
    check("services: sending mail asks for confirmation", true, "");
    await mark("04c-services-confirm");
  });
  if (!mailAsked) check("services: sending mail asks for confirmation", false, `no card; answer: ${answerText()}`);
  const mailAnswer = answerText();
  const deleteAsked = await sendAnswering("Удали встречу Планёрка", false); // i18n-skip
  const deleteAnswer = answerText();
  // The mail server and the calendar say what reached them, not the model's words.
  const got = await received();
  const letters = got.sentMail || [];
  check("services: mail sent after confirmation",
    mailAsked && /отправлено/i.test(mailAnswer) && letters.length === 1 && text(letters[0]?.to).includes("ivan@corp.example"),
    `${mailAnswer}; the mail server got ${got.error ?? text(letters).slice(0, 120)}`);
  check("services: declined deletion is not run", deleteAsked && !got.error && got.deleted?.length === 0 && !/удал[её]н/i.test(deleteAnswer),
    `${deleteAnswer}; the calendar got ${got.error ?? `DELETE ${text(got.deleted)}`}`);
  await send("Найди в хранилище файл отчёт и прочитай его"); // i18n-skip
  check("services: storage file found and read", /квартал/i.test(answerText()), answerText());
  // A file of the user's goes with the prompt; the storage must get that file, name and content.
  const memo = { name: "minutes.txt", text: "Протокол: выпуск в пятницу." }; // i18n-skip
  const attached = await pasteFiles([new File([memo.text], memo.name, { type: "text/plain" })]);
  await until(() => !$$("#attachments .busy").length, 10000);
  const saveAsked = await sendAnswering("Сохрани прикреплённый файл в хранилище", true); // i18n-skip
  check("services: saving to the storage asks for confirmation", saveAsked, answerText());
  const stored = await received();
  const upload = (stored.uploads || []).find((u) => u.name === memo.name);
  check("services: attached file saved to the storage",
    !!attached && saveAsked && /сохран/i.test(answerText()) && upload?.text === memo.text,
    `${attached ? "" : "no chip for the file; "}${answerText()}; the storage got ${stored.error ?? text(stored.uploads)}`);
  await send("Прочитай чат Команда"); // i18n-skip
  // The colleague's message in the room that the driver's messenger holds.
  check("messenger: chat found and read", /Чат Команда: .*Сборка прошла, выкладываем в пятницу/.test(answerText()), answerText()); // i18n-skip
  const msgAsked = await sendAnswering("Напиши в чат Команда: привет", true); // i18n-skip
  check("messenger: sending asks for confirmation", msgAsked, answerText());
  check("messenger: message sent", msgAsked && /отправлено и видно в чате/.test(answerText()), answerText()); // i18n-skip
  const groupAsked = await sendAnswering("Напиши в группу и в секретный чат", true); // i18n-skip
  check("messenger: group message sent, encrypted chat refused",
    groupAsked && /В группу отправлено; секретный чат зашифрован/.test(answerText()), answerText()); // i18n-skip
}

function picture(w, h) {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const g = c.getContext("2d");
  g.fillStyle = "#3b82f6";
  g.fillRect(0, 0, w, h);
  g.fillStyle = "#fff";
  g.fillRect(w / 4, h / 4, w / 2, h / 2);
  return new Promise((r) => c.toBlob(r, "image/png"));
}

const NOTE_TEXT = "Короткая заметка для проверки"; // i18n-skip

async function stepFiles() {
  const chips = await pasteFiles([
    new File([await picture(2400, 1200)], "wide.png", { type: "image/png" }),
    new File([NOTE_TEXT], "note.txt", { type: "text/plain" }),
  ]);
  check("files: pasted files shown as chips", !!chips && $$("#attachments > *").length === 2, `chips ${$$("#attachments > *").length}`);
  await mark("04d-attachments");
  // A prompt sent while a file is still being read is not sent.
  await until(() => !$$("#attachments .busy").length, 10000);
  await send("Что в файлах?"); // i18n-skip
  // The model's answer repeats what it got: the note's words and the picture's size, which may be
  // smaller than the pasted one but keeps its shape.
  const answer = lastMessage()?.textContent || "";
  const size = answer.match(/картинка (\d+)×(\d+)/); // i18n-skip
  check("files: model gets the text and the picture",
    answer.includes(`заметка «${NOTE_TEXT}»`) && !!size && Number(size[1]) >= 256 && Math.abs(Number(size[1]) - 2 * Number(size[2])) <= 2, // i18n-skip
    answer.slice(0, 200));
  check("files: chips move into the sent message", $$("#attachments > *").length === 0 && $$("#messages .user-files .chip-row > *").length >= 2,
    `left ${$$("#attachments > *").length}, in the message ${$$("#messages .user-files .chip-row > *").length}`);
}

async function stepEmbeddedSettings() {
  // A page of the test server in front: its visibility tells whether the tab view is shown.
  const page = await openTab(`${base()}/page2`);
  // A text result comes back parsed as JSON: the page hands it over as a JSON string.
  const visibility = () => evalTab(page, "JSON.stringify(document.visibilityState)").catch((e) => String(e));
  const menu = await openPopupFrom("profile", $("#profile"));
  check("profile menu shown again", !!menu, text(menu?.texts));
  let account = null;
  const off = window.__VELOK__.event.listen("account:e2e", (e) => {
    account = e.payload;
  });
  clickInPopup('[data-t="account"]');
  const dialog = $("#account-dialog");
  const shown = await until(() => dialog?.open, 10000);
  check("profile menu opens the infrastructure settings", !!shown, `dialog open ${!!dialog?.open}`);
  const covered = !!shown && (await until(async () => (await visibility()) === "hidden", 5000));
  const done = await until(() => account, 30000);
  check("infrastructure settings (embedded): profile, phone, notifications, keys, sessions, theme",
    done?.ok === true && done?.embedded === true, text(account ?? "no account:e2e in 30 s"));
  // The account page closes its own dialog a moment after its report, and the page comes back.
  const closed = !!done && !!dialog && (await until(() => !dialog.open, 5000));
  const back = !!closed && (await until(async () => (await visibility()) === "visible", 5000));
  check("embedded settings closed and pages shown again", !!covered && !!closed && !!back,
    `page hidden while open ${!!covered}; dialog ${dialog ? (dialog.open ? "still open" : "closed") : "missing"}; page now ${await visibility()}`);
  (await off)?.();
  // A dialog the page left open would cover the next steps.
  if (dialog?.open) dialog.close();
  await closeTab(page);
}

async function stepInfraPages() {
  const id = await openTab(`${cfg.mireloBase}/__pwa/`);
  const icon = await until(async () => (await tabList()).tabs.find((t) => t.id === id)?.favicon, 10000);
  // The strip draws the site's picture for the tab, loaded, in place of the neutral glyph.
  const pictured = () => {
    const img = $(`#tabs .tab[data-id="${id}"] .icon img.fav`);
    return img && img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width >= 12 ? img : null;
  };
  // Its picture once the strip has put it there, read when its load has ended and it has grown
  // in to its size (it swaps in from a smaller scale).
  const favImg = !!icon && (await until(() => $(`#tabs .tab[data-id="${id}"] .icon img.fav`), 5000));
  if (favImg) {
    await picturesDrawn([favImg]);
    await settled(favImg);
  }
  const drawnFav = pictured();
  const shown = $(`#tabs .tab[data-id="${id}"] .icon`)?.firstElementChild;
  check("favicon shown for infrastructure page", !!drawnFav,
    `favicon ${text(icon).slice(0, 80)}; drawn ${shown ? `${shown.tagName.toLowerCase()} ${shown.naturalWidth ?? ""}x${shown.naturalHeight ?? ""}` : "nothing"}`);
  // The look the account page applied in its own checks (the dark scheme and "preset3"), where
  // the platform's application reads it.
  const stored = await until(async () => {
    const v = await evalTab(id, "JSON.stringify({ root: localStorage.getItem('persist:root'), mode: localStorage.getItem('mui-mode') })");
    const root = JSON.parse(v.root || "{}");
    const look = JSON.parse(root.themeSettings || "{}");
    return look.colorScheme === "dark" && look.primaryColor === "preset3" && v.mode === "dark" ? v : null;
  }, 5000);
  const seen = stored ?? (await evalTab(id, "JSON.stringify(Object.keys(localStorage))").catch((e) => String(e)));
  check("platform theme written to localStorage of infrastructure page", !!stored, text(seen));
  await closeTab(id);
}

async function stepTranslate() {
  const id = await openTab(`${base()}/page`);
  // A text result is read back as JSON: the page hands its text over as a JSON string.
  const pageText = () => evalTab(id, "JSON.stringify(document.body.innerText)").then(text, (e) => String(e));
  await evalTab(id, "(() => { const r = document.createRange(); r.selectNodeContents(document.querySelector('#hello')); getSelection().removeAllRanges(); getSelection().addRange(r); return true; })()");
  lastPopup = null;
  $("#translate").click();
  // The translation service's answer for the selection, drawn in the card.
  const p = await waitPopup("translate", (x) => /Привет, мир/.test(x.html || ""));
  check("translate popup shows the translation", !!p, text(lastPopup ?? "no translate popup"));
  clickInPopup('[data-t="translate:target"]');
  await sleep(400);
  await mark("08-translate-langs");
  clickInPopup('.lang-opt[data-code="zh"]');
  const zh = await waitPopup("translate", (x) => /你好世界/.test(x.html || ""));
  check("target language changed in the popup → Chinese", !!zh, text(lastPopup?.html));
  await mark("09-translate");
  await closePopup();
  const remembered = await until(async () => (await zarn.getState())?.settings?.translateTarget === "zh", 3000);
  check("chosen translation language remembered", !!remembered, text((await zarn.getState().catch(() => ({})))?.settings?.translateTarget));
  await evalTab(id, "getSelection().removeAllRanges(), true");
  await popupClosed();
  $("#translate").click();
  const whole = await until(async () => {
    const t = await pageText();
    return /你好世界/.test(t) && !/Hello world/.test(t) && /\[zh\] Hello again/.test(t) ? t : null;
  }, 15000);
  check("whole page translated from the translate button", !!whole, (await pageText()).slice(0, 200));
  $("#translate").click();
  const orig = await until(async () => {
    const t = await pageText();
    return /Hello world/.test(t) && !/你好世界|\[zh\]/.test(t) ? t : null;
  }, 10000);
  check("second click shows the original page", !!orig, (await pageText()).slice(0, 200));
  await zarn.settings.update({ translateTarget: "ru" }).catch(() => {});
  await closeTab(id);
}

async function stepForeignStorage() {
  const id = await openTab(`${foreign()}/page`);
  const r = await evalTabAsync(id, "typeof MireloStorage === 'undefined' ? 'absent' : MireloStorage.get('public_key').then(() => 'answered', (e) => 'refused: ' + e)").catch((e) => ({ error: String(e) }));
  // The page has the storage as every secure page does (a loopback name is one), and its
  // request is refused, with no key in the answer.
  check("MireloStorage refused on other sites", /^refused: /.test(r.value ?? "") && !/BEGIN PGP/.test(r.value), text(r));
  await closeTab(id);
}

async function stepNoise() {
  const hiddenBefore = !visible($("#noise"));
  const id = await openTab(`${base()}/mic`);
  // The page's own record of the filter the program put between the microphone and the page.
  const noise = "window.__velokNoise || {}";
  const filter = () => evalTab(id, `(() => { const n = ${noise}; return JSON.stringify({ streams: n.streams, error: n.lastError, ` +
    "enabled: n.enabled, tracks: window.stream ? window.stream.getAudioTracks().map((t) => t.label) : null }); })()")
    .then((v) => (typeof v === "string" ? JSON.parse(v) : v));
  const running = await until(async () => {
    const f = await filter();
    return f?.tracks && f.streams === 1 ? f : null;
  }, 10000);
  check("RNNoise worklet runs in page",
    !!running && running.error === null && running.tracks.length === 1 && running.tracks[0] === "MediaStreamAudioDestinationNode",
    text(running ?? (await filter().catch((e) => String(e)))));
  const btn = await until(() => ui.state.micActive && visible($("#noise")), 10000);
  check("noise button appears only while the microphone is used", hiddenBefore && !!btn,
    `hidden before ${hiddenBefore}, mic ${ui.state.micActive}, hidden ${$("#noise").hidden}`);
  $("#noise").click();
  const off = await until(async () => (await filter())?.enabled === false, 5000);
  check("noise toggle switches pages off", !!off, text(await filter().catch((e) => String(e))));
  await closeTab(id);
  const hid = await until(() => !visible($("#noise")), 10000);
  check("noise button hides when the microphone is released", !!hid, `hidden ${$("#noise").hidden}, mic ${ui.state.micActive}`);
  await zarn.settings.update({ noiseSuppression: true }).catch(() => {});
}

async function stepStarterAndVersion() {
  // The new tab page offers the quick command; typed into the address bar it opens the
  // translator with the text.
  const tab = await openNewTab(15000);
  // The page writes its hints once its script has run, which may be after its load.
  const offered = !!tab && !!(await until(async () =>
    /@Translator/.test(text(await evalTab(tab.id, "JSON.stringify(document.body.innerText)"))), 15000));
  const address = $("#address");
  address.value = "@Translator good morning";
  address.dispatchEvent(new Event("input", { bubbles: true }));
  $("#address-form").requestSubmit();
  const opened = await until(async () => {
    const a = await activeTab();
    return a && /^https:\/\/translate\.[^/]+\/\?q=good\+morning$/.test(a.url) ? a : null;
  }, 5000);
  check("@Translator starter pack opens the translator", offered && !!opened,
    `offered on the new tab page ${offered}, active ${text((await activeTab())?.url)}`);
  if (opened) await closeTab(opened.id);
  const st = await zarn.getState().catch(() => ({}));
  // The driver holds this against the version the build declares.
  note(`version: ${ui.state.version}`);
  check("version known to the UI", !!ui.state.version && ui.state.version === st.version && ui.state.settings?.lastVersion === st.version,
    `ui ${ui.state.version}, program ${st.version}, recorded ${st.settings?.lastVersion}`);
}

async function stepTabStrip(pageTab) {
  // The new tab's width as the strip first lays it out, taken the moment its node comes in.
  let fresh = null;
  let firstWidth = null;
  const watch = new MutationObserver((changes) => {
    for (const c of changes) for (const n of c.addedNodes) {
      if (!fresh && n.classList?.contains("tab")) {
        fresh = n;
        firstWidth = n.getBoundingClientRect().width;
      }
    }
  });
  watch.observe($("#tabs"), { childList: true, subtree: true });
  $("#newtab").click();
  await until(() => fresh, 5000);
  watch.disconnect();
  // Grown in: its entering look taken away and the transitions that follow ended.
  const entered = !!fresh && (await until(() => !fresh.classList.contains("entering"), 5000, 16));
  if (entered) await settled(fresh);
  const grownWidth = fresh?.getBoundingClientRect().width;
  check("new tab grows in", !!fresh && firstWidth < 50 && grownWidth > 100 && !fresh.classList.contains("entering"),
    `width ${firstWidth} when it came, ${grownWidth} once grown in, class ${fresh?.className}`);
  // Its look while it folds away, seen as it changes, and its removal once that has ended.
  let folded = false;
  const looks = new MutationObserver(() => {
    if (fresh.classList.contains("leaving")) folded = true;
  });
  if (fresh) looks.observe(fresh, { attributes: true, attributeFilter: ["class"] });
  const id = (await activeTab())?.id;
  await zarn.tabs.close(id);
  const removed = !!fresh && (await until(() => !fresh.isConnected, 10000, 16));
  looks.disconnect();
  check("closed tab folds away before it is removed", folded, fresh?.className);
  check("closed tab removed after the animation", !!removed, `connected ${fresh?.isConnected}`);
  if (pageTab) {
    // With the page last, a tab at the strip's end would pass for one next to it.
    const tail = (await tabList()).tabs.at(-1)?.id === pageTab ? await openTab(`${base()}/page2`) : null;
    await zarn.tabs.activate(pageTab).catch(() => {});
    const order = (await tabList()).tabs.map((t) => t.id);
    // A script's click is no user's gesture: the agent's click tool opens the tab.
    const links = text(await ui.tools.execute("browser_snapshot", { tab_id: pageTab }).catch((e) => String(e)));
    const blank = links.match(/\[(\d+)\] link \\?\x22open beside/);
    if (blank) await ui.tools.execute("browser_click", { tab_id: pageTab, element: Number(blank[1]) }).catch((e) => note(`click: ${e}`));
    else note(`no link in the snapshot: ${links.slice(0, 200)}`);
    const next = await until(async () => {
      const l = await tabList();
      const fresh2 = l.tabs.find((t) => !order.includes(t.id));
      return fresh2 ? l.tabs.indexOf(fresh2) === l.tabs.findIndex((t) => t.id === pageTab) + 1 : null;
    }, 10000);
    check("target=_blank link opens a tab next to its page", !!next, text((await tabList()).tabs.map((t) => t.url)));
    if (tail) await closeTab(tail);
  } else {
    check("target=_blank link opens a tab next to its page", false, "no page tab from the earlier steps");
  }
}

async function stepPasswords() {
  const id = await openTab(`${base()}/login`);
  await evalTab(id, "document.querySelector('#user').value = 'tester', document.querySelector('#pass').value = 'secret7', document.querySelector('form').requestSubmit(), true");
  const offered = await until(async () => await zarn.passwords.pending(), 10000);
  check("login offered for saving", !!offered, text(offered));
  const p = await waitPopup("password");
  check("save-password popup opens by itself", !!p, text(lastPopup?.kind));
  await mark("10-password");
  clickInPopup('[data-t="save"]');
  const saved = await until(async () => {
    const l = await zarn.passwords.list();
    return (Array.isArray(l) ? l : l?.entries || []).find((e) => e.username === "tester" || e.user === "tester");
  }, 10000);
  check("password saved", !!saved, text(saved));
  await zarn.tabs.navigate(`${base()}/login`, id).catch(() => {});
  await zarn.tabs.waitLoad(id, 10000).catch(() => {});
  const filled = await until(async () => (await evalTab(id, "JSON.stringify(document.querySelector('#pass').value)")) === "secret7", 10000);
  check("saved password filled in on the next visit", !!filled, "");
  if (saved) await zarn.passwords.remove(saved.id).catch(() => {});
  await closeTab(id);
}

async function stepSettings() {
  ui.openSettings("agent");
  const dlg = ui.settings.dialog;
  $$("button", dlg).find((b) => b.textContent === "Загрузить модели")?.click();
  const models = await until(() => $$("#st-models option", dlg).some((o) => o.value === "mock-model"), 10000);
  check("agent settings: models loaded from the API", !!models,
    `models ${$$("#st-models option", dlg).map((o) => o.value).join(", ")}; ${$(".st-status", dlg)?.textContent || ""}`);
  const sections = $$(".st-pane", dlg).filter((p) => !p.hidden);
  check("settings show one section at a time", sections.length === 1 && sections[0].dataset.section === "agent",
    `shown ${sections.map((p) => p.dataset.section).join(", ")}`);
  // What a press at the top edge and on each caption button reaches while the dialog is open.
  const strip = document.elementFromPoint(innerWidth / 2, 5);
  const captions = ["#win-min", "#win-max", "#win-close"].map((sel) => {
    const b = $(sel);
    const r = visible(b) ? b.getBoundingClientRect() : null;
    const hit = r ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    return [sel, !!hit && hit.closest("button") === b];
  });
  check("settings dialog leaves the title bar draggable and caption buttons usable",
    dlg.open && !!strip?.closest("[data-drag-region]") && captions.every(([, ok]) => ok),
    `top edge ${strip?.outerHTML?.slice(0, 80)}; ${captions.map(([sel, ok]) => `${sel} ${ok ? "reached" : "not reached"}`).join(", ")}`);
  await mark("05-settings");
  $("#veil").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  const closed = await until(() => !dlg.open, 3000);
  check("click beside the settings dialog closes it", !!closed, `open ${dlg.open}`);
  ui.openSettings("ai");
  await sleep(400);
  const cards = $$(".st-ai-cards .st-card", dlg).filter(visible).map((c) => c.dataset.card);
  check("AI pane starts with a choice of translation and the studio",
    cards.join(",") === "voice,studio" && !$$(".st-ai-view", dlg).some(visible), `cards ${cards.join(",")}`);
  await mark("20a-ai-home");
  $(".st-card[data-card='voice']", dlg)?.click();
  const view = $(".st-ai-view[data-view='voice']", dlg);
  await until(() => $$(".mode-row", view).length > 0, 5000);
  const vs = await zarn.voice.state().catch(() => ({}));
  const radios = (kind) => $$(`input[type=radio][name=voice-${kind}]`, view).length;
  const byMode = $$(".model-row span", view).filter((n) => n.textContent === "По режиму").length; // i18n-skip
  const quickShown = visible($(".voice-panel", view));
  check('AI pane: quick settings, 11 models with "by mode", the speaker model and 5 modes',
    quickShown && radios("asr") + radios("mt") === 11 + 2 && byMode === 2 && $$(".mode-row", view).length === 5 &&
      !!vs.speakerModel && view.textContent.includes(vs.speakerModel.name),
    `quick ${quickShown}, models ${radios("asr") - 1}+${radios("mt") - 1}, by mode ${byMode}, modes ${$$(".mode-row", view).length}, speaker ${text(vs.speakerModel?.name)}`);
  $("[data-t='ai:languages']", view)?.click();
  const rows = await until(() => ($$(".lang-row", view).length ? $$(".lang-row", view) : null), 3000);
  // One row for each of the engine's languages, each with its mark as installed or not and a
  // name drawn.
  const codes = (vs.languages || []).map((l) => l.code);
  const marked = (r, l) => {
    const m = $(".mark", r);
    return !!m && visible(m) && m.classList.contains("on") === !!l?.installed && /\S/.test($(".name", r)?.textContent || "");
  };
  check("AI pane: language list with install marks",
    rows?.length > 0 && text(rows.map((r) => r.dataset.code).sort()) === text([...codes].sort()) &&
      rows.every((r) => marked(r, vs.languages.find((l) => l.code === r.dataset.code))),
    `rows ${text(rows?.map((r) => r.dataset.code))}, languages ${text(codes)}`);
  // The window stalls when it draws no frame: its longest gap between two animation frames,
  // taken for each switch (from the click until the pane shows the switch, and 150 ms more) and
  // for a quiet moment of the same length just before it. A busy machine stalls some of either;
  // a switch that blocks the window stalls every one of its own, so the typical switch is
  // compared with the typical quiet moment.
  const frameGap = async (during) => {
    let longest = 0;
    let last = 0;
    let on = true;
    const frame = (now) => {
      if (last) longest = Math.max(longest, now - last);
      last = now;
      if (on) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    await until(() => last, 5000, 16);
    const began = performance.now();
    const shown = await during();
    await sleep(150);
    on = false;
    return { gap: longest, ms: performance.now() - began, shown };
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? Infinity;
  // The translator and the mode, switched back and forth as fast as a user clicks.
  const modeBefore = vs.settings?.mode;
  const quiet = [];
  const switches = [];
  let switched = 0;
  // An engine built without local translation offers the cloud only: there the mode alone
  // switches, among the modes this computer fits (the others ask first), and a switch is shown
  // once the pane is drawn again with the new mode.
  const cloudOnly = vs.localTranslation === false;
  const fitting = (vs.modes || []).filter((m) => m.fits !== false).map((m) => m.id);
  for (let i = 0; i < 6; i += 1) {
    const id = cloudOnly || i % 2 ? "cloud" : "local";
    const took = switches.at(-1)?.ms ?? 300;
    quiet.push((await frameGap(() => sleep(Math.max(0, took - 150)))).gap);
    const round = await frameGap(async () => {
      const translator = $(`[data-t='translator:${id}']`, view);
      if (!cloudOnly) translator?.click();
      const mode = $("select[data-t='voice:mode']", view);
      const modes = cloudOnly ? fitting : [...(mode?.options || [])].map((o) => o.value);
      const next = modes.length > 1 ? modes[(modes.indexOf(mode.value) + 1) % modes.length] : null;
      if (next) {
        mode.value = next;
        mode.dispatchEvent(new Event("change", { bubbles: true }));
      }
      const drawn = () => {
        const now = $("select[data-t='voice:mode']", view);
        return $(`[data-t='translator:${id}']`, view)?.classList.contains("on") &&
          (!cloudOnly || (now !== mode && now?.value === next));
      };
      return !!translator && !!mode && (!cloudOnly || !!next) && !!(await until(drawn, 5000, 16));
    });
    switches.push(round);
    switched += round.shown ? 1 : 0;
  }
  const gaps = switches.map((r) => r.gap);
  const stall = median(gaps) - median(quiet);
  check("AI settings switch without stalling the window", switched === 6 && stall < 250,
    `switched ${switched} of 6; longest frame gap per switch ${text(gaps.map(Math.round))} ms, ` +
      `in the quiet moment before each ${text(quiet.map(Math.round))} ms`);
  await zarn.settings.update({ voice: { translator: "cloud", mode: modeBefore || "fast" } }).catch(() => {});
  ui.openSettings("ai", "studio");
  await sleep(500);
  // Its own view, with the status in it, and a back button that returns to the AI cards.
  const studioView = $(".st-ai-view[data-view='studio']", dlg);
  const studioShown = visible(studioView) && visible($("[data-t='studio:status']", studioView)) &&
    !$$(".st-ai-cards .st-card", dlg).some(visible);
  const wayBack = $(".st-back", studioView);
  const canGoBack = visible(wayBack);
  if (canGoBack) wayBack.click();
  const cardsBack = canGoBack && (await until(() => !visible(studioView) && $$(".st-ai-cards .st-card", dlg).some(visible), 2000));
  check("the studio has its own page in AI, with a way back", studioShown && !!cardsBack,
    `studio view ${studioShown ? "shown alone" : "not shown alone"}, back button ${canGoBack ? (cardsBack ? "returns to the cards" : "does not return") : "not shown"}`);
  $(".st-card[data-card='studio']", dlg)?.click();
  // Open, and the part that connects the studio's models to the agent.
  const running = await until(() => $("[data-t='studio:open']", dlg) && $("[data-t='studio:connect']", dlg) &&
    $("[data-t='studio:status']", dlg)?.dataset.state === "on", 10000);
  check("model studio found running, with Open and the agent connection", !!running, $("[data-t='studio:status']", dlg)?.textContent);
  check("studio button on the toolbar once installed", visible($("#studio-btn")), `hidden ${$("#studio-btn").hidden}`);
  const folder = $(".studio-folder-text", dlg)?.textContent || "";
  check("studio shows its install folder and the free space there",
    !!$("[data-t='studio:folder']", dlg) && /Папка: \S/.test(folder) && /свободно \d/.test(folder), folder); // i18n-skip
  const agentBefore = await agentModel();
  const refused = await connectStudio(dlg, "sk-refused-1");
  const said = $("[data-t='studio:error']", dlg)?.textContent?.trim() || "";
  const unchanged = await agentModel();
  check("a key the studio refuses is said so",
    refused && !!said && !/начинается с/.test(said) && sameModel(unchanged, agentBefore), // i18n-skip
    `${refused ? "" : "the pane did not connect; "}said "${said}", agent ${text(unchanged)}`);
  await connectStudio(dlg, "sk-selftest-1");
  // The studio lists the loaded model after another one that sorts before it.
  const connected = await agentModel();
  const choices = $$("[data-t='studio:model'] option", dlg).map((o) => o.value);
  check("studio models connected to the agent (loaded model first)",
    connected.model === "loaded-model" && connected.base !== agentBefore.base && choices[0] === "loaded-model" && choices.length === 2,
    `agent ${text(connected)}, choices ${text(choices)}; ${$("[data-t='studio:error']", dlg)?.textContent || ""}`);
  dlg.close?.("cancel");
  await stepStudioPanel();
  // The pane's restore button, as the user gets the agent's model back.
  ui.openSettings("ai", "studio");
  const restore = await until(() => $("[data-t='studio:restore']", dlg), 5000);
  if (!restore) note("studio: no restore button, the agent was not switched to the studio");
  restore?.click();
  const restored = !!restore && (await until(async () => sameModel(await agentModel(), agentBefore) &&
    !$("[data-t='studio:restore']", dlg), 5000));
  check("the agent's previous model comes back", !!restored, `${text(agentBefore)} → ${text(await agentModel())}`);
  dlg.close?.("cancel");
  ui.coverView("selftest", true);
  ui.openSettings("ai");
  await sleep(500);
  await mark("20-ai-settings");
  await mark("21-ai-models");
  await mark("22-ai-tuning");
  dlg.close?.("cancel");
  ui.coverView("selftest", false);
}

// The agent's endpoint and model as the program keeps them.
async function agentModel() {
  const st = await zarn.getState().catch(() => ({}));
  return { base: st.settings?.llmBaseUrl ?? null, model: st.settings?.llmModel ?? null };
}
const sameModel = (a, b) => a.base === b.base && a.model === b.model;

// Types the key into the studio pane and connects with its button; true once the pane has
// drawn the outcome.
async function connectStudio(dlg, key) {
  const field = $("input[name='studioKey']", dlg);
  const button = $("[data-t='studio:connect']", dlg);
  if (!field || !button || button.disabled) return false;
  field.value = key;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  button.click();
  // The pane draws itself again while it connects and once more when it is done.
  return !!(await until(() => {
    const now = $("[data-t='studio:connect']", dlg);
    return now && now !== button && !now.disabled;
  }, 15000));
}

async function stepAppearance() {
  const dlg = ui.settings.dialog;
  ui.openSettings("appearance");
  await sleep(400);
  const pane = $(".st-pane[data-section='appearance']", dlg);
  const startCards = pane ? $$(".st-card", pane).filter(visible) : [];
  const openViews = pane ? $$(".st-look, .st-avatar, .st-toolbar", pane).filter(visible) : [];
  check("appearance starts with the avatar / theme choice",
    startCards.some((c) => c.dataset.card === "avatar") && startCards.some((c) => /Тема/.test(c.textContent)) && openViews.length === 0, // i18n-skip
    `cards ${text(startCards.map((c) => c.dataset.card || c.textContent.trim()))}, views open ${openViews.length}`);
  const blob = await picture(400, 200);
  const cropping = window.vkCropAvatar?.(new File([blob], "a.png", { type: "image/png" }));
  await sleep(600);
  await mark("15-avatar-crop");
  // The cropper takes its starting square with Enter, as from the keyboard.
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  const cropped = await Promise.race([cropping, sleep(5000).then(() => null)]).catch(() => null);
  let size = null;
  if (cropped) {
    const img = new Image();
    img.src = typeof cropped === "string" ? cropped : URL.createObjectURL(cropped);
    await until(() => img.complete && img.naturalWidth, 3000);
    size = `${img.naturalWidth}x${img.naturalHeight}`;
  }
  check("avatar cropper: square area chosen in the frame", size === "512x512", `result ${size}`);
  check("avatar view: upload button and the uploaded pictures", ...(await uploadAvatar(dlg)));
  await mark("05b-avatar");
  // Back to the choice, and the theme's card clicked as the user clicks it.
  ui.openSettings("appearance");
  const themeCard = await until(() => $$(".st-pane[data-section='appearance'] .st-card", dlg).find((c) => visible(c) && /Тема/.test(c.textContent)), 3000); // i18n-skip
  themeCard?.click();
  const look = themeCard ? await until(() => (visible($(".st-look", dlg)) ? $(".st-look", dlg) : null), 3000) : null;
  const swatches = look ? $$(".swatch", look) : [];
  check("theme view opens from the choice", !!look && swatches.length > 1, `card ${themeCard ? "clicked" : "not shown"}, swatches ${swatches.length}`);
  const sw = swatches.find((b) => !b.classList.contains("active"));
  const colour = sw ? getComputedStyle(sw).getPropertyValue("--sw").trim() : "";
  sw?.click();
  const previewAccent = () => getComputedStyle($(".st-preview", dlg)).getPropertyValue("--accent").trim();
  const followed = !!sw && (await until(() => sameColour(previewAccent(), colour) && sameColour(getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(), colour) === false, 2000));
  check("appearance preview follows the controls", !!followed, `swatch ${colour}, preview ${previewAccent()}`);
  await mark("11-appearance-preview");
  $$("button", look || dlg).find((b) => b.textContent === "Применить")?.click(); // i18n-skip
  const applied = await until(async () => {
    const st = await zarn.getState().catch(() => ({}));
    return String(st.settings?.accent || "").toLowerCase() === colour.toLowerCase() &&
      sameColour(getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(), colour);
  }, 3000);
  check("appearance applied to the window", !!applied,
    `swatch ${colour}, window ${getComputedStyle(document.documentElement).getPropertyValue("--accent").trim()}`);
  dlg.close?.("cancel");
  const tab = await openNewTab(5000);
  const pageAccent = tab ? text(await evalTab(tab.id, "JSON.stringify(getComputedStyle(document.documentElement).getPropertyValue('--accent').trim())").catch((e) => String(e))) : "";
  check("new tab page drawn in the chosen theme", !!tab && sameColour(pageAccent, colour), `new tab accent ${pageAccent}, chosen ${colour}`);
  await mark("12-appearance-applied");
  if (tab) await closeTab(tab.id);
}

// Opens the avatar view from its card and picks a picture with its button's file field, as
// the file chooser hands it over; [ok, detail] once the view lists the uploaded picture.
async function uploadAvatar(dlg) {
  $(".st-card[data-card='avatar']", dlg)?.click();
  const view = await until(() => (visible($(".st-avatar", dlg)) ? $(".st-avatar", dlg) : null), 3000);
  if (!view) return [false, "the avatar view did not open from its card"];
  const pick = $(".st-avatar-pick", view);
  const field = $(".st-avatar-file", view);
  if (!visible(pick) || pick.disabled || !field) return [false, `upload button ${pick ? (pick.disabled ? "disabled" : "hidden") : "missing"}`];
  const tilesBefore = $$(".st-avatar-tile", view).length;
  const toastBefore = $("#toast").textContent;
  const dt = new DataTransfer();
  dt.items.add(new File([await picture(300, 300)], "me.png", { type: "image/png" }));
  field.files = dt.files;
  field.dispatchEvent(new Event("change", { bubbles: true }));
  await sleep(600);
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  // The service took it ("Аватар обновлён"), and the view lists it as the picture in use.
  const sent = await until(() => $("#toast").textContent !== toastBefore && /обновл/.test($("#toast").textContent), 10000); // i18n-skip
  const listed = await until(() => {
    const tiles = $$(".st-avatar-tile", view);
    const current = tiles.find((n) => n.classList.contains("current"));
    return tiles.length === tilesBefore + 1 && current && /url\(/.test($(".st-avatar-pic", current)?.style.backgroundImage || "");
  }, 5000);
  return [!!sent && !!listed,
    `button "${pick.textContent}", pictures ${tilesBefore} → ${$$(".st-avatar-tile", view).length}, notice "${$("#toast").textContent}"`];
}

async function stepLanguage() {
  const dlg = ui.settings.dialog;
  // A new tab, whose title is one of the interface's own texts.
  await openNewTab(5000);
  ui.openSettings("language");
  const pane = await until(() => $(".st-pane[data-section='language']", dlg), 3000);
  $(".st-lang[data-code='en']", pane)?.click();
  await sleep(300);
  const apply = pane ? $$("button", pane).find((b) => b.textContent === "Применить") : null; // i18n-skip
  check("language choice waits for Apply", document.documentElement.lang === "ru" && !!apply && !apply.disabled,
    `lang ${document.documentElement.lang}, apply ${apply ? (apply.disabled ? "disabled" : "enabled") : "missing"}`);
  await mark("13-language-en");
  apply?.click();
  const en = await until(() => document.documentElement.lang === "en" && $("#back").title === "Back", 5000);
  check("interface switched to English", !!en, `lang ${document.documentElement.lang}, back "${$("#back").title}"`);
  const titles = () => $$("#tabs .tab").map((n) => n.textContent.trim());
  const followed = await until(() => titles().some((x) => x.startsWith("New tab")) && !titles().some((x) => /Новая вкладка/.test(x)), 3000); // i18n-skip
  check("tab titles follow the language", !!followed, text(titles()));
  ui.setLanguage?.("ru");
  const ru = await until(() => document.documentElement.lang === "ru" && $("#back").title === "Назад", 5000); // i18n-skip
  check("interface back in Russian", !!ru, `lang ${document.documentElement.lang}`);
  dlg.close?.("cancel");
  const fresh = await activeTab();
  if (fresh?.url === "") await closeTab(fresh.id);
  await zarn.settings.update({ accent: null, theme: "system" }).catch(() => {});
}

async function stepChatHistory() {
  const list = await zarn.sessions.list().catch(() => []);
  const items = Array.isArray(list) ? list : list?.sessions || [];
  check("Zarn conversations saved", items.length > 0, `sessions ${items.length}`);
  // A new chat first: the panel is empty and no saved conversation is the current one.
  $("#hist-new")?.click();
  await until(() => !$$("#messages .msg.user").length, 3000);
  const empty = !$$("#messages .msg.user").length;
  $("#chat-history")?.click();
  await sleep(400);
  await mark("14-history");
  const first = items[0];
  const entry = first ? await until(() => $(`#hist-list .hist-item[data-id="${CSS.escape(String(first.id))}"]`), 3000) : null;
  const saved = first ? await zarn.sessions.get(first.id).catch(() => null) : null;
  const said = (saved?.log || []).filter((e) => e.type === "user");
  entry?.click();
  // The saved prompts come back into the panel, in their order.
  const drawn = () => $$("#messages .msg.user").map((n) => (n.querySelector(".user-text") || n).textContent);
  const opened = !!entry && empty && said.length > 0 &&
    (await until(() => text(drawn()) === text(said.map((e) => String(e.text ?? ""))), 5000));
  check("saved conversation opens again", !!opened,
    `panel empty before ${empty}, entry ${entry ? "found" : "missing"}, prompts saved ${said.length}, drawn ${drawn().length}`);
  const withFiles = said.find((e) => /Что в файлах/.test(String(e.text)) && (e.files || []).length >= 2);
  if (withFiles) {
    const chips = () => $$("#messages .msg.user").filter((n) => /Что в файлах/.test(n.textContent)).flatMap((n) => $$(".chip-row > *", n));
    check("saved conversation shows its attached files", !!opened && chips().length === withFiles.files.length,
      `chips ${chips().length} of ${withFiles.files.length}`);
  }
}

// The studio's button drops its panel down and a second click hides it. The program says its web
// view is shown, the window draws the frame with the button pressed, and the studio's page, one
// colour from edge to edge at the test server, is on the screen where the frame leaves room for
// it, below the button; once hidden, that colour is nowhere on the screen.
async function stepStudioPanel() {
  // A page of the test server asks it what the screen shows.
  const looker = await openTab(`${base()}/page2`);
  const onScreen = async () => {
    const r = await evalTabAsync(looker, "fetch('/screen/studio').then((r) => r.text())", 15000);
    return JSON.parse(r.value ?? "null") ?? { error: r.error };
  };
  const events = [];
  const offPanel = zarn.studio.onPanel((on) => events.push(on));
  const button = $("#studio-btn");
  const backdrop = $("#studio-backdrop");
  const frame = $("#studio-frame");
  const buttonShown = visible(button);
  if (buttonShown) button.click();
  // The backdrop is fixed to the window, so it has no offset parent to tell whether it is drawn.
  const drawn = (n) => !n.hidden && getComputedStyle(n).display !== "none";
  const opened = buttonShown && !!(await until(() => events.at(-1) === true && drawn(backdrop) &&
    !backdrop.classList.contains("loading") && button.classList.contains("pressed"), 15000));
  // Where the panel's web view belongs, in the screen's pixels.
  const px = (v) => parseFloat(frame.style[v]);
  const want = studioBounds({ x: px("left"), y: px("top"), width: px("width"), height: px("height") });
  want.x += window.screenX;
  want.y += window.screenY;
  const below = button.getBoundingClientRect().bottom + window.screenY;
  const near = (a, b) => Math.abs(a - b) <= 2;
  const inPlace = (s) => !!s?.box && near(s.box.x, want.x) && near(s.box.y, want.y) &&
    near(s.box.width, want.width) && near(s.box.height, want.height) && s.box.y >= below &&
    s.count >= 0.95 * want.width * want.height;
  let shown = null;
  if (opened) await until(async () => inPlace((shown = await onScreen())), 15000, 200);
  await sleep(3500);
  await mark("20-studio-panel");
  const said = events.length;
  if (visible(button)) button.click();
  const hidden = opened && !!(await until(() => events.length > said && events.at(-1) === false && !drawn(backdrop) &&
    !button.classList.contains("pressed"), 5000));
  let after = null;
  if (hidden) await until(async () => (after = await onScreen())?.count === 0, 10000, 200);
  check("studio panel drops down from its button and hides again",
    inPlace(shown) && hidden && after?.count === 0,
    `button ${buttonShown ? "shown" : "not shown"}, the program said ${text(events)}, frame ${drawn(backdrop) ? "shown" : "hidden"}; ` +
      `page on the screen ${text(shown)} for ${text(want)} below ${below}; after hiding ${text(after)}`);
  offPanel();
  await closeTab(looker);
}

async function stepSignOut() {
  check("signed in before sign-out", ui.state.profile?.signedIn === true, text(ui.state.profile));
  // A page of the test server asks its sign-out servers to hold their answers, and reads
  // whether a sign-out is waiting at them.
  const helper = await openTab(`${base()}/page2`);
  // A short wait for each answer: the page may be reloaded under a question (sign-out reloads
  // the pages of the infrastructure's server), and the next question is asked instead.
  const atServers = async (what, limit = 2000) => {
    const r = await evalTabAsync(helper, `fetch('/${what}').then((r) => r.text())`, limit);
    return JSON.parse(r.value ?? "null") ?? { error: r.error };
  };
  // The token cookies as the infrastructure's server gets them with a request; a question the
  // page did not take is an answer too, so that the detail shows it.
  const tokenCookies = async (limit) => {
    const r = await atServers("cookies", limit).catch((e) => ({ error: String(e?.message ?? e) }));
    return Array.isArray(r?.names) ? r.names.filter((n) => n === "access_token" || n === "refresh_token").sort() : r;
  };
  const cookiesBefore = await tokenCookies();
  // Sign-out reloads this page once it has dropped the session: the page's document before it
  // is marked, so that the cookies are asked for after the reload, not lost in it.
  await evalTab(helper, "window.__stSignedIn = true");
  await atServers("logout-hold");
  const menu = await openPopupFrom("profile", $("#profile"));
  clickInPopup('[data-t="profile:signout"]');
  // While the servers hold the sign-out the menu stays, and the user is still signed in.
  const waiting = await until(async () => {
    const r = await atServers("received");
    return r.logoutsPending > 0 ? { ...r, popup: ui.popup.kind, signedIn: ui.state.profile?.signedIn } : null;
  }, 5000);
  await atServers("logout-release");
  check("sign-out: menu waits for the servers, still signed in meanwhile",
    !!waiting && waiting.popup === "profile" && waiting.signedIn === true,
    waiting ? `while the servers held ${text(waiting.logouts)}: popup ${waiting.popup}, signed in ${waiting.signedIn}`
      : `no sign-out reached the servers; menu ${!!menu}, popup ${ui.popup.kind}`);
  const closed = await until(() => !ui.popup.kind && /выш|выход/i.test($("#toast").textContent), 15000);
  check("sign-out: menu closes with a sign-out notice", !!closed, $("#toast").textContent);
  const out = await until(() => !ui.state.profile?.signedIn, 5000);
  const reloaded = await until(async () => (await evalTab(helper, "!window.__stSignedIn && document.readyState === 'complete'")) === true, 20000);
  // Once reloaded the page stays, so each answer is waited for as long as a page may take. The
  // sign-out reloads every page of the server at once, and on a loaded machine the page may then
  // take no question for seconds: the 10 s for the cookies to go count from the first answer the
  // server gave, and without any the wait ends after 30 s.
  let seenAfter = null;
  let answers = 0;
  let cookiesAfter = null;
  const asking = Date.now();
  let answered = null;
  for (;;) {
    const c = await tokenCookies(10000);
    seenAfter = c;
    if (Array.isArray(c)) {
      answers += 1;
      answered ??= Date.now();
      if (c.length === 0) {
        cookiesAfter = c;
        break;
      }
    }
    if (answered ? Date.now() - answered >= 10000 : Date.now() - asking >= 30000) break;
    await sleep(100);
  }
  check("sign-out drops the token cookies",
    text(cookiesBefore) === text(["access_token", "refresh_token"]) && !!cookiesAfter && !!out,
    `sent before ${text(cookiesBefore)}, after ${text(seenAfter)} (answers ${answers}; asked again: ${text(await tokenCookies(10000))}); signed in ${ui.state.profile?.signedIn}; ` +
      `the page ${reloaded ? "reloaded" : "not reloaded"} by the sign-out`);
  await closeTab(helper);
  check("bell hidden without sign-in", !visible($("#notif")), `hidden ${$("#notif").hidden}`);
  const m2 = await openPopupFrom("profile", $("#profile"));
  const tx = m2?.texts || [];
  // A card that could not be drawn has no items, only its error's text; a popup that never said
  // it was ready has neither.
  check("profile menu without sign-in: no account items", tx.includes("profile:signin") && !tx.some((x) => /account|sync-keys|signout/.test(x)),
    m2 ? `${text(tx)}; card: ${m2.html ?? ""}` : `no profile popup ready within 10 s; popup on record ${ui.popup.kind || "none"}, signed in ${ui.state.profile?.signedIn}`);
  await closePopup();
  ui.openSettings("appearance");
  await sleep(300);
  const dlg = ui.settings.dialog;
  const cardsShown = $$(".st-pane[data-section='appearance'] .st-card", dlg).filter(visible);
  const cardNames = cardsShown.map((c) => c.dataset.card || c.textContent.trim());
  check("appearance without sign-in: theme and toolbar, no avatar",
    cardNames.length === 2 && cardNames.includes("toolbar") && !cardNames.includes("avatar") && cardNames.some((n) => /Тема/.test(n)), // i18n-skip
    text(cardNames));
  dlg.close?.("cancel");
}

async function stepToolbarSettings() {
  const dlg = ui.settings.dialog;
  ui.settings.openToolbarSettings?.();
  const list = await until(() => $(".tb-list", dlg), 3000);
  const rows = () => $$(".tb-list .tb-row", dlg);
  const names = () => rows().map((r) => $(".tb-name", r)?.textContent).join(", ");
  const items = () => rows().filter((r) => !r.classList.contains("divider"));
  check("toolbar settings list every item", !!list && items().length === 13, `rows ${items().length}: ${names()}`);
  const row = (name) => rows().find((r) => $(".tb-name", r)?.textContent === name);
  const mini = () => $$(".tb-mini .mini-entry", dlg).length;
  const miniBefore = mini();
  const box = row("История")?.querySelector(":scope > input[type=checkbox]");
  box?.click();
  const gone = await until(() => !visible($("#history-btn")), 3000);
  check("switched-off button leaves the toolbar", !!box && !!gone, `history button shown ${visible($("#history-btn"))}`);
  const followed = await until(() => mini() === miniBefore - 1, 3000);
  check("live preview follows the toolbar", !!followed, `preview entries ${miniBefore} → ${mini()}`);
  const voice = $$(".tb-sub", dlg).find((l) => l.textContent === "Синхронный перевод")?.querySelector("input");
  voice?.click();
  const vg = await until(() => !visible($("#voice")), 3000);
  check("voice button can be hidden from the address bar", !!voice && !!vg, `voice button shown ${visible($("#voice"))}`);
  const before = names();
  const toolbarOrder = () => $$("#toolbar button[id]").filter(visible).map((n) => n.id).join(",");
  const barBefore = toolbarOrder();
  const first = rows()[0];
  first?.focus();
  first?.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", altKey: true, bubbles: true, cancelable: true }));
  const moved = await until(() => names() !== before && toolbarOrder() !== barBefore, 3000);
  check("rows move with Alt+Down and the toolbar follows", !!moved,
    `rows ${before.slice(0, 30)} → ${names().slice(0, 30)}; toolbar ${barBefore.slice(0, 30)} → ${toolbarOrder().slice(0, 30)}`);
  const dividers = () => rows().filter((r) => r.classList.contains("divider")).length;
  const n = dividers();
  $$(".tb-actions button", dlg).find((b) => b.textContent === "Добавить разделитель")?.click();
  const added = await until(() => dividers() === n + 1, 3000);
  check("a divider can be added", !!added, `dividers ${n} → ${dividers()}`);
  await mark("20b-toolbar-settings");
  $$(".tb-actions button", dlg).find((b) => b.textContent === "Как было")?.click();
  // The saved toolbar is the one a new profile starts with, and the list and bar show it.
  const fresh = text(readToolbar({}));
  const savedToolbar = async () => text(readToolbar((await zarn.getState().catch(() => ({}))).settings));
  const reset = await until(async () => (await savedToolbar()) === fresh && visible($("#history-btn")) && dividers() === n, 3000);
  check("reset brings the default toolbar back (and it is saved)", !!reset,
    `saved ${(await savedToolbar()).slice(0, 160)}; history shown ${visible($("#history-btn"))}, dividers ${dividers()} of ${n}`);
  check("preview shows the button again after reset", mini() === miniBefore, `preview entries ${mini()} of ${miniBefore}`);
  dlg.close?.("cancel");
}

async function stepAppMenu() {
  const p = await openPopupFrom("appmenu", $("#app-settings"));
  await mark("20e-app-menu");
  const need = ["new-tab", "new-window", "new-private-window", "app:pane:passwords", "app:history", "app:downloads", "clear-data", "zoom-in",
    "fullscreen", "print", "translate-page", "find", "app:pane:general", "app:toolbar-settings", "app:toolbar-edit", "app:about", "quit"];
  const tx = p?.texts || [];
  const missing = need.filter((n) => !tx.includes(n));
  check("settings button opens the app menu with sections, history and toolbar setup", !!p && missing.length === 0, `missing ${missing.join(", ")}`);
  await closePopup();
}

async function stepClearData() {
  window.__VELOK__.event.emit("ui:command", "app:clear-data");
  const open = await until(() => $("#clear-dialog").open, 3000);
  check("clear data dialog opens from the menu command", !!open, "");
  // Visits to clear: the pages of this run, as the history command lists them.
  const before = await historyList();
  $("#clear-range").value = "all";
  $("#clear-history").checked = true;
  $("#clear-go")?.click();
  const empty = await until(async () => {
    const l = await historyList();
    return Array.isArray(l) && l.length === 0;
  }, 10000);
  check("clear data removes the history", Array.isArray(before) && before.length > 0 && !!empty,
    `entries before ${Array.isArray(before) ? before.length : before.error}, after ${text(await historyList().then((l) => (Array.isArray(l) ? l.length : l.error)))}`);
}

// Presses an item of the toolbar being edited, moves the pointer over the item before it and
// lets go, in small steps as a hand would; [moved, detail].
async function dragAlongToolbar(item) {
  const node = $(`#toolbar .tb-item[data-item="${item}"]`);
  const bar = node?.parentElement;
  if (!node) return [false, `no ${item} item on the toolbar`];
  const shown = () => $$(":scope > .tb-item", bar).filter(visible);
  const order = () => shown().map((n) => n.dataset.item);
  const before = order();
  const at = before.indexOf(item);
  const neighbour = before[at - 1];
  const over = shown()[at - 1];
  if (!over || ["address", "settings"].includes(neighbour)) return [false, `nothing to pass before ${item}: ${before.join(",")}`];
  const from = node.getBoundingClientRect();
  const to = over.getBoundingClientRect();
  const y = from.top + from.height / 2;
  const pointer = (type, x, target = document) =>
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, buttons: type === "pointerup" ? 0 : 1,
      clientX: x, clientY: y, pointerId: 1, pointerType: "mouse", isPrimary: true }));
  const x0 = from.left + from.width / 2;
  const x1 = to.left + 2;
  pointer("pointerdown", x0, node);
  for (let i = 1; i <= 12; i += 1) {
    pointer("pointermove", x0 + ((x1 - x0) * i) / 12);
    await sleep(16);
  }
  pointer("pointerup", x1);
  const moved = await until(() => order().indexOf(item) < order().indexOf(neighbour), 3000);
  await sleep(400);
  const saved = (await zarn.getState().catch(() => ({})))?.settings?.toolbar?.layout || [];
  return [!!moved && saved.indexOf(item) < saved.indexOf(neighbour),
    `order ${before.join(",")} → ${order().join(",")}; saved ${text(saved)}`];
}

async function stepQuickToolbar() {
  ui.toolbar.edit(true);
  const menu = await until(() => $("#tb-quick"), 3000);
  check("quick setup shows the item menu", !!menu && $$(".tb-entry", menu).length > 0, `entries ${menu ? $$(".tb-entry", menu).length : 0}`);
  // The × itself, not the button that holds it.
  const x = $$("#toolbar *").find((n) => n.childElementCount === 0 && n.textContent === "×" && visible(n) &&
    n.closest("#history-btn, [data-item='history']"));
  x?.click();
  const off = x && (await until(() => !visible($("#history-btn")), 3000));
  check("the × on a button takes it off the toolbar", !!off, x ? `history button hidden ${$("#history-btn").hidden}` : "no × on the history button");
  if (!off) $$(".tb-entry.on", $("#tb-quick")).find((n) => /Истори/.test(n.textContent))?.click();
  await until(() => !visible($("#history-btn")), 3000);
  const entry = $$(".tb-entry", $("#tb-quick")).find((n) => /Истори/.test(n.textContent) && !n.classList.contains("on"));
  entry?.click();
  const back = await until(() => visible($("#history-btn")), 3000);
  check("a click in the item menu brings it back", !!entry && !!back, `entry ${!!entry}, button shown ${visible($("#history-btn"))}`);
  check("a button dragged along the toolbar moves there", ...(await dragAlongToolbar("history")));
  const position = (name) => $$(".tb-positions button", $("#tb-quick")).find((b) => b.textContent === name)?.click();
  position("Слева");
  const left = await until(() => $("#app").dataset.tbPos === "left", 3000);
  check("toolbar moves to the left edge, the address bar gets its own row", !!left && visible($("#addr-strip")),
    `pos ${$("#app").dataset.tbPos}, address row shown ${visible($("#addr-strip"))}`);
  await sleep(400);
  await mark("20c-toolbar-left");
  position("Снизу");
  const bottom = await until(() => $("#app").dataset.tbPos === "bottom", 3000);
  check("toolbar moves to the bottom", !!bottom, `pos ${$("#app").dataset.tbPos}`);
  await sleep(400);
  await mark("20d-toolbar-bottom");
  $$(".tb-actions button", $("#tb-quick")).find((b) => b.textContent === "Как было")?.click();
  await sleep(300);
  document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  const top = await until(() => $("#app").dataset.tbPos === "top" && !ui.toolbar.editing && !$("#tb-quick"), 3000);
  check('"Как было" and Esc: default toolbar at the top, editing over', !!top, `pos ${$("#app").dataset.tbPos}, editing ${ui.toolbar.editing}`); // i18n-skip
}

async function stepNoConfig() {
  // Signed in again first, so that the bell is shown when the configuration goes and forgetting
  // it is what must hide the bell.
  const signin = await openTab(`${cfg.mireloBase}/__pwa/signin`);
  const bellBefore = await until(() => ui.state.profile?.signedIn === true && visible($("#notif")), 15000);
  await closeTab(signin);
  await zarn.infra.forget().catch((e) => note(`forget: ${e}`));
  const hidden = await until(() => serviceButtons().length === 0 || $("#services").hidden, 10000);
  check("service buttons hidden without config", !!hidden,
    `buttons ${serviceButtons().length}, configured ${ui.state.infra?.configured}, host ${host()}`);
  const bellGone = await until(() => !visible($("#notif")), 5000);
  check("bell hidden without config", !!bellBefore && !!bellGone && ui.state.infra?.configured !== true,
    `shown while signed in with the configuration ${!!bellBefore}; after forgetting it: shown ${visible($("#notif"))}, configured ${ui.state.infra?.configured}`);
  // The person drawn on the button: no initials, no picture of a user, the guest's outline.
  const guest = () => {
    const av = $("#avatar");
    const look = getComputedStyle(av);
    return visible($("#profile")) && av.textContent === "" && !av.style.backgroundImage && !av.classList.contains("signed-in") &&
      /svg\+xml.*circle/.test(decodeURIComponent(look.backgroundImage)) && av.getBoundingClientRect().width > 10;
  };
  const guestShown = await until(guest, 5000);
  check("guest icon instead of dots without sign-in", !!guestShown,
    `${$("#avatar").outerHTML.slice(0, 120)}; drawn ${decodeURIComponent(getComputedStyle($("#avatar")).backgroundImage).slice(0, 80)}`);
}

async function stepVoice() {
  const dlg = ui.settings.dialog;
  ui.openSettings("ai");
  await sleep(400);
  const vs = await zarn.voice.state().catch((e) => ({ error: String(e) }));
  const shown = $(".st-ai-view[data-view='voice']", dlg);
  $(".st-card[data-card='voice']", dlg)?.click();
  await until(() => visible(shown) && shown.textContent.includes(vs?.asr?.[0]?.name || "\u0000"), 5000);
  const drawn = shown?.textContent || "";
  const names = (list) => (list || []).map((m) => m.name);
  check("AI settings: speech, translation models and 30 languages listed",
    vs?.asr?.length === 5 && vs?.mt?.length === 6 && vs?.languages?.length === 30 &&
      [...names(vs.asr), ...names(vs.mt)].every((n) => drawn.includes(n)),
    `asr ${vs?.asr?.length}, mt ${vs?.mt?.length}, languages ${vs?.languages?.length}; not drawn: ${[...names(vs?.asr), ...names(vs?.mt)].filter((n) => !drawn.includes(n)).join(", ")}`);
  const modes = vs?.modes || [];
  check("five modes, each with what it needs of the computer",
    modes.length === 5 && modes.every((m) => m.ramGb > 0 && m.cores > 0 && typeof m.fits === "boolean"),
    text(modes.map((m) => ({ id: m.id, ramGb: m.ramGb, cores: m.cores, fits: m.fits }))));
  check("cloud translation by default: no local translation model to download",
    vs?.settings?.translator === "cloud" && !(vs?.missing || []).some((m) => m.kind === "mt"),
    `translator ${text(vs?.settings?.translator)}, missing ${text(vs?.missing)}`);
  const genders = new Set((vs?.pool || []).map((v) => v.gender));
  check("speakers are told apart by default, with a male and a female voice",
    vs?.settings?.speakers === true && genders.has("male") && genders.has("female"),
    `speakers ${text(vs?.settings?.speakers)}, pool ${text(vs?.pool)}`);
  dlg.close?.("cancel");
  if (!vs?.engine) {
    note("voice: engine not built, audio path not checked");
    return;
  }
  const id = await openTab(`${base()}/speech`);
  const events = [];
  const offs = ["voice:event", "voice:page", "voice:session"].map((name) =>
    window.__VELOK__.event.listen(name, (e) => events.push({ name, payload: e.payload })));
  await Promise.all(offs);
  const seen = (name, test) => events.find((e) => e.name === name && test(e.payload))?.payload;
  // From its button, which the default toolbar shows in the address bar.
  const openVoice = async (test) => {
    // Popups stay open in this mode: the earlier one is closed first, as a second click on
    // its button would close it instead of opening it.
    await closePopup();
    await popupClosed();
    lastPopup = null;
    if (!visible($("#voice"))) {
      note("voice: no headphones button to click");
      return null;
    }
    $("#voice").click();
    return waitPopup("voice", test);
  };
  const quick = await openVoice((x) => (x.texts || []).includes("voice:start"));
  check("headphones button opens the quick settings", !!quick, text(lastPopup?.texts));
  clickInPopup('[data-t="voice:start"]');
  await until(() => seen("voice:session", (p) => p?.session?.status === "running"), 15000);
  // The page's sound starts as a user's click would start it: the agent's click tool.
  const snap = text(await ui.tools.execute("browser_snapshot", { tab_id: id }).catch((e) => String(e)));
  const play = snap.match(/\[(\d+)\] button \\?\x22Play/);
  if (play) await ui.tools.execute("browser_click", { tab_id: id, element: Number(play[1]) }).catch((e) => note(`play: ${e}`));
  else note(`voice: no Play button in the snapshot: ${snap.slice(0, 160)}`);
  const heard = await until(() => seen("voice:event", (p) => p?.tab === id && p.event?.type === "heard" && !!p.event.text), 25000);
  check("page audio reaches the engine: a phrase is heard", !!heard, text(events.slice(-4)));
  // The page says a short phrase in a low voice, then a long one in a high voice, over and over;
  // a phrase of the engine's test mode carries its length, which tells whose it is (the high
  // voice's is the longer one, even when a loaded machine's capture cuts it short). Each voice
  // needs its own speaker, of its own gender.
  const phrases = () => events.filter((e) => e.name === "voice:event" && e.payload?.tab === id &&
    e.payload.event?.type === "heard").map((e) => e.payload.event);
  const length = (e) => Number(/\(([\d.]+) s\)$/.exec(e.text || "")?.[1] || NaN);
  const told = await until(() => {
    const all = phrases().filter((e) => e.speaker != null && length(e) > 0);
    for (const low of all.filter((e) => e.gender === "male")) {
      const high = all.find((e) => e.gender === "female" && e.speaker !== low.speaker && length(e) > length(low));
      if (high) return { low, high };
    }
    return null;
  }, 20000);
  check("the phrase is given a speaker (different voices for different people)", !!told,
    text(told ?? phrases().map((e) => ({ text: e.text, speaker: e.speaker, gender: e.gender }))));
  const capturing = await until(() => seen("voice:page", (p) => p?.tab === id && p.state === "capturing"), 5000);
  check("the page reports that it captures sound", !!capturing, text(events.filter((e) => e.name === "voice:page").slice(-3)));
  const svc = cfg.mireloBase ? new URL(cfg.mireloBase).hostname : "";
  const translated = await until(() => seen("voice:event", (p) => p?.tab === id && p.event?.type === "translated" && p.event.cloud === true &&
    /^\[ru\] /.test(p.event.text || "")), 15000);
  check(`phrases are translated by ${svc} (cloud)`, !!translated, text(translated?.event ?? events.slice(-3)));
  check("headphones light up on the translated tab", $("#voice").classList.contains("on"), $("#voice").className);
  await mark("19-voice");
  // Local translation: out of its test mode the engine runs the models folder's models (the
  // build's tiny ones, put there by tests/selftest/run.mjs) and translates by itself; the
  // translation service is asked nothing of what it hears.
  if (vs.localTranslation === false) {
    note("voice: local translation not built, not checked");
  } else {
    const before = events.length;
    const askedSoFar = async () => {
      const asked = await evalTabAsync(id, "fetch('/__translate/asked').then((r) => r.text())");
      try {
        return JSON.parse(asked.value);
      } catch (e) {
        note(`voice: the stand-in's translation requests unread: ${text(asked)}`);
        return null;
      }
    };
    const askedBefore = await askedSoFar();
    await window.__VELOK__.invoke("e2e_voice_test", { on: false });
    const local = await window.__VELOK__.invoke("voice_start", { tab: id, local: true }).catch((e) => ({ error: String(e) }));
    const ofLocal = (type) => events.slice(before).find((e) => e.name === "voice:event" && e.payload?.tab === id &&
      e.payload.event?.type === type && !e.payload.event.cloud)?.payload.event;
    const done = local?.ok === true && local.cloud === false && (await until(() => ofLocal("translated"), 20000));
    const heardHere = ofLocal("heard")?.text || "";
    const askedAfter = await askedSoFar();
    // What the service was asked meanwhile; a request the stop of the cloud session left on its
    // way would carry a test-mode phrase, never what this engine heard.
    const asked = askedBefore && askedAfter ? askedAfter.slice(askedBefore.length) : null;
    const quiet = !!heardHere && Array.isArray(asked) && !asked.some((t) => t.includes(heardHere.trim()));
    // The tiny model answers Russian so.
    check("local translation when asked for (no network)", done?.text === "Привет" && quiet, // i18n-skip
      text({ local, heard: heardHere, translated: done, asked }));
    await window.__VELOK__.invoke("e2e_voice_test", { on: true });
  }
  await openVoice((x) => (x.texts || []).includes("voice:stop"));
  const stopFrom = events.length;
  clickInPopup('[data-t="voice:stop"]');
  const stopped = await until(() => !$("#voice").classList.contains("on") &&
    events.slice(stopFrom).some((e) => e.name === "voice:session" && e.payload?.session === null), 5000);
  check("stopping turns the headphones off", !!stopped, $("#voice").className);
  for (const off of offs) (await off)?.();
  await closePopup();
  await closeTab(id);
}

async function stepHome() {
  const before = (await activeTab())?.id;
  $("#home").click();
  // The program's own pages are listed without their address: the page is read instead.
  const bodyOf = (id) => evalTab(id, "JSON.stringify(document.body.innerText)").then(text, () => "");
  const page = await until(async () => {
    const a = await activeTab();
    return a && a.url === "" && /Velok App/.test(await bodyOf(a.id)) ? a : null;
  }, 10000);
  check("home without config shows the setup page", !!page, `active ${text((await activeTab())?.url)}, before ${before}`);
  const body = page ? await bodyOf(page.id) : "";
  const importer = page ? await evalTab(page.id, "JSON.stringify(document.querySelector('#fp-import')?.textContent || '')").then(text, () => "") : "";
  check("setup page has Velok App and the import button", /Velok App/.test(body) && /Подключить конфиг/.test(importer), `${body.slice(0, 120)}; button "${importer}"`); // i18n-skip
  await mark("07-first-page");
}

async function stepWelcome() {
  ui.welcome.show();
  const w = $("#welcome");
  const open = await until(() => ui.welcome.open && ui.welcome.step === 0, 3000);
  check("welcome screen opens on step 1 with the app description", !!open && /Velok/.test(w.textContent), `step ${ui.welcome.step}`);
  await mark("16-welcome");
  $("#wl-next")?.click();
  await sleep(300);
  // The interface step: the theme the screen is not drawn in now, drawn on it at once.
  const look = () => ({ theme: w.dataset.theme, scheme: getComputedStyle(w).colorScheme, background: getComputedStyle(w).backgroundColor });
  const before = look();
  const theme = before.theme === "dark" ? "light" : "dark";
  $(`.wl-seg[data-key='theme'] button[data-value='${theme}']`, w)?.click();
  await sleep(100);
  const after = look();
  check("welcome draws the chosen theme on itself at once",
    after.theme === theme && after.scheme === theme && after.background !== before.background,
    `chose ${theme}: ${text(before)} → ${text(after)}`);
  $("#wl-next")?.click();
  const saved = await until(async () => {
    const st = await zarn.getState().catch(() => ({}));
    return ui.welcome.step === 2 && st.settings?.theme === theme ? st : null;
  }, 3000);
  check("welcome saves the interface step", !!saved, `step ${ui.welcome.step}, saved theme ${text((await zarn.getState().catch(() => ({}))).settings?.theme)}`);
  // The personal step: a colour not chosen yet, drawn in the preview.
  const preview = $(".wl-preview", w);
  const drawnAccent = () => getComputedStyle($(".pv-avatar", preview)).backgroundColor;
  const drawnBefore = drawnAccent();
  const sw = $$(".wl-swatch[data-accent]", w).find((b) => !b.classList.contains("sel"));
  sw?.click();
  await sleep(100);
  const chosen = sw?.dataset.accent || "";
  const previewAccent = getComputedStyle(preview).getPropertyValue("--accent-base").trim();
  check("welcome preview follows the accent", !!sw && sameColour(previewAccent, chosen) && drawnAccent() !== drawnBefore,
    `swatch ${chosen}, preview accent ${previewAccent}, drawn ${drawnBefore} → ${drawnAccent()}`);
  await mark("17-welcome-personal");
  $("#wl-next")?.click();
  await sleep(400);
  check("welcome last step offers the config and skip", visible($("#wl-import")) && visible($("#wl-skip")), "");
  await mark("18-welcome-config");
  $("#wl-skip")?.click();
  const closed = await until(() => !ui.welcome.open, 3000);
  const st2 = await zarn.getState().catch(() => ({}));
  check("skipping closes the welcome screen and remembers it", !!closed && st2.settings?.welcomeDone === true, `done ${st2.settings?.welcomeDone}`);
}

// ---------------------------------------------------------------- the run

export async function run(uiObject, config) {
  ui = uiObject;
  cfg = config || {};
  results.length = 0;
  log.length = 0;
  if (!cfg.base) {
    // Without its test server the run has nothing to drive.
    note("selftest: ZARN_E2E_BASE is not set, no steps run");
    check("self-test server given", false, "ZARN_E2E_BASE is not set");
    return finish();
  }
  // Each step's time goes to the log, so that a slow run shows where it waited.
  const timed = async (name, step) => {
    const started = Date.now();
    try {
      return await step();
    } finally {
      note(`time: ${name} ${((Date.now() - started) / 1000).toFixed(1)} s`);
    }
  };
  try {
    await timed("start", stepStart);
    await timed("services", stepServices);
    await timed("new tab", stepNewTab);
    const pageTab = await timed("commands", stepCommands);
    await timed("find", stepFind);
    await timed("page tools", stepPageTools);
    await timed("history", stepHistory);
    await timed("agent", stepAgent);
    await timed("import", stepImport);
    await timed("infrastructure", stepInfra);
    await timed("service tools", stepServiceTools);
    await timed("files", stepFiles);
    await timed("embedded settings", stepEmbeddedSettings);
    await timed("infrastructure pages", stepInfraPages);
    await timed("translation", stepTranslate);
    await timed("foreign storage", stepForeignStorage);
    await timed("noise", stepNoise);
    await timed("starter and version", stepStarterAndVersion);
    await timed("tab strip", () => stepTabStrip(pageTab));
    await timed("passwords", stepPasswords);
    await timed("settings", stepSettings);
    await timed("appearance", stepAppearance);
    await timed("language", stepLanguage);
    await timed("chat history", stepChatHistory);
    await timed("sign-out", stepSignOut);
    await timed("toolbar settings", stepToolbarSettings);
    await timed("app menu", stepAppMenu);
    await timed("clear data", stepClearData);
    await timed("quick toolbar", stepQuickToolbar);
    await timed("no config", stepNoConfig);
    await timed("voice", stepVoice);
    await timed("home", stepHome);
    await timed("welcome", stepWelcome);
  } catch (e) {
    check("self-test finished without exceptions", false, e?.stack || e?.message || String(e));
  }
  return finish();
}

async function finish() {
  const tabs = await tabList().catch(() => ({ tabs: [] }));
  note(`tabs: ${JSON.stringify((tabs.tabs || []).map((t) => t.url))}`);
  const code = results.every((r) => r.ok) ? 0 : 1;
  const report = JSON.stringify({ results, log }, null, 2);
  return zarn.e2e.finish(code, report).catch((e) => console.error(`selftest: report not written: ${e}`));
}
