// The main window's page, once the interface language is in place: page state, the shell's
// pieces (page-view placement, dialogs, toast, caption buttons, clear-data dialog), event
// subscriptions, the "ui:command" table and the start sequence. Feature modules plug in through
// `ui`: they add their "ui:command" ids with `ui.onCommand` / `ui.onCommandPrefix` and their
// start-up work with `ui.onStart`. app.js imports it after its boot.

import { zarn } from "./js/shared/bridge.js";
import { errorText } from "./js/shared/error-text.js";
import { setupTabStrip } from "./js/tabs/tabstrip.js";
import { setupPopups } from "./js/shell/popup-place.js";
import { setupToolbar } from "./js/toolbar/toolbar.js";
import { setupWelcome } from "./js/shell/welcome.js";
import { setupSettings } from "./js/settings/settings.js";
import { setupAccountDialog } from "./js/account/dialog.js";
import { cropAvatar } from "./js/shared/crop-avatar.js";
import { setupFind } from "./js/tabs/find.js";
import { setupLibrary } from "./js/history/library.js";
import { setupPasswords } from "./js/settings/passwords.js";
import { setupTranslate } from "./js/address/translate.js";
import { setupVoiceButton } from "./js/speech/voice-button.js";
import { setupVoiceSettings } from "./js/speech/voice-settings.js";
import { languageNamer } from "./js/shared/language-name.js";
import { setupStudio } from "./js/studio/studio.js";
import { setupStudioFrame } from "./js/studio/frame.js";
import { DEFAULT_LLM_BASE_URL } from "./js/settings/logic.js";
import { setupAgentPanel } from "./js/agent/panel.js";
import { INFRA_TOOLS_ENABLED } from "./js/agent/infra-tools.js";
import { initials } from "./js/shared/popup-cards.js";
import { setupNotifications } from "./js/services/notifications.js";

// ---------------------------------------------------------------- helpers

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    // The page's policy refuses style attributes; the style object is allowed.
    else if (k === "style") node.style.cssText = v;
    else if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c != null) node.append(c);
  return node;
}

const t = (text, ...values) =>
  window.vkI18n ? vkI18n.t(text, ...values) : fill(text, values);
const msg = (text) => (window.vkI18n ? vkI18n.msg(text) : text);

function fill(text, values) {
  return String(text).replace(/\{(\d+)\}/g, (m, n) => (n < values.length ? String(values[n]) : m));
}


// ---------------------------------------------------------------- page state

const state = {
  tabs: [],
  activeId: null,
  infra: null,
  profile: null,
  settings: null,
  busy: false,
  sidebarOpen: true,
  notifications: 0,
  version: "",
  languages: [],
  micActive: false,
  noise: false,
  frameless: false,
};

// Start-up work of the sections, run after the first snapshot; sections add theirs while the
// page's modules load.
const startHooks = [];

// What every section may use; the self-test mode receives it too.
export const ui = {
  state,
  $, $$, el, t, msg,
  zarn,
  onCommand,
  onCommandPrefix,
  onStart,
  redraw: {},
};

// ---------------------------------------------------------------- page-view placement

// The tab's web view is drawn above this page: the page reports where `#viewport` is, and
// hides the view while anything of the page covers that area.
let viewSeq = 0;
const viewCover = new Set();
let coverSent = false;
let coverQueued = false;

function syncBounds() {
  const r = $("#viewport").getBoundingClientRect();
  zarn.view.setBounds({ x: r.left, y: r.top, width: r.width, height: r.height }, ++viewSeq);
}

function coverView(reason, on) {
  if (on) viewCover.add(reason);
  else viewCover.delete(reason);
  if (coverQueued) return;
  coverQueued = true;
  queueMicrotask(() => {
    coverQueued = false;
    const covered = viewCover.size > 0;
    if (covered === coverSent) return;
    coverSent = covered;
    zarn.view.setHidden(covered, ++viewSeq);
  });
}

new ResizeObserver(() => syncBounds()).observe($("#viewport"));
window.addEventListener("resize", () => syncBounds());
Object.assign(ui, { syncBounds, coverView });

// ---------------------------------------------------------------- dialogs and the veil

const veil = el("div", { id: "veil" }, el("div", { class: "veil-strip", "data-drag-region": true }));
document.body.append(veil);

const openDialogs = () => $$("dialog[open]");

function openModal(dialog) {
  document.documentElement.style.setProperty("--strip-h", `${$("#tabstrip").offsetHeight}px`);
  document.body.classList.add("modal-open");
  if (!dialog.open) dialog.show();
  // Dialogs stack in the order they were opened.
  dialog.style.zIndex = String(25 + openDialogs().length);
  const target =
    dialog.querySelector("[autofocus]") ||
    [...dialog.querySelectorAll("iframe, input, select, textarea, button")].find(
      (n) => n.tagName === "IFRAME" || n.offsetParent !== null,
    );
  target?.focus({ preventScroll: true });
}

function topDialog() {
  return openDialogs().sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex))[0];
}

function cancelDialog(dialog) {
  const ev = new Event("cancel", { cancelable: true });
  if (dialog.dispatchEvent(ev)) dialog.close();
}

document.addEventListener("close", (e) => {
  if (e.target instanceof HTMLDialogElement && openDialogs().length === 0)
    document.body.classList.remove("modal-open");
}, true);

// Buttons with a value close their dialog with that value (non-modal dialogs get no help
// from method="dialog" for the return value otherwise).
document.addEventListener("click", (e) => {
  const btn = e.target.closest?.("dialog[open] form[method=dialog] button[value]");
  if (!btn || btn.disabled) return;
  e.preventDefault();
  btn.closest("dialog").close(btn.value);
});

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const top = topDialog();
  if (!top) return;
  e.preventDefault();
  cancelDialog(top);
});

veil.addEventListener("mousedown", (e) => {
  if (e.target !== veil) return; // the strip only drags the window
  const top = topDialog();
  if (top) cancelDialog(top);
});

Object.assign(ui, { openModal });

// ---------------------------------------------------------------- toast

const toastEl = $("#toast");
let toastTimer = 0;

function toast(text) {
  clearTimeout(toastTimer);
  toastEl.textContent = msg(String(text));
  toastEl.hidden = false;
  toastEl.classList.remove("show", "out");
  void toastEl.offsetWidth; // restart the entrance animation
  toastEl.classList.add("show");
  toastTimer = setTimeout(() => {
    toastEl.classList.add("out");
    toastTimer = setTimeout(() => {
      toastEl.hidden = true;
      toastEl.classList.remove("show", "out");
    }, 220);
  }, 5000);
}

window.addEventListener("unhandledrejection", (e) => {
  toast(t("Ошибка: {0}", errorText(e.reason)));
});

Object.assign(ui, { toast });

// ---------------------------------------------------------------- window caption

// The host's window interface, from its global page object.
const hostWindow = () => window.__VELOK__?.window;

async function refreshMaximized() {
  let maximized = false;
  try {
    maximized = (await hostWindow()?.isMaximized()) === true;
  } catch {
    maximized = false;
  }
  document.body.classList.toggle("maximized", maximized);
  $("#win-max").title = maximized ? t("Восстановить") : t("Развернуть");
}

function setupWindowControls() {
  document.body.classList.add("frameless");
  $("#winctl").hidden = false;
  $("#win-min").addEventListener("click", () => hostWindow()?.minimize());
  $("#win-max").addEventListener("click", () => hostWindow()?.toggleMaximize());
  $("#win-close").addEventListener("click", () => hostWindow()?.close());
  window.addEventListener("resize", () => refreshMaximized());
  // The button's title is in the interface language, so a language switch sets it again.
  ui.redraw.caption = refreshMaximized;
  refreshMaximized();
}

// Drag regions: a press on empty strip space moves the window, a double click maximises it.
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !e.target.hasAttribute?.("data-drag-region")) return;
  if (e.detail === 2) hostWindow()?.internalToggleMaximize();
  else hostWindow()?.startDragging();
});

Object.assign(ui, { setupWindowControls, refreshMaximized });

// ---------------------------------------------------------------- clear browsing data

const PERIOD_SECONDS = { hour: 3600, day: 86400, week: 7 * 86400, all: 0 };

function openClearData() {
  const dialog = $("#clear-dialog");
  if (dialog.open) return;
  ui.hideStudioPanel?.();
  coverView("clear", true);
  dialog.returnValue = "";
  dialog.addEventListener("close", async () => {
    coverView("clear", false);
    if (dialog.returnValue !== "clear") return;
    const form = dialog.querySelector("form");
    const history = form.history.checked;
    const downloads = form.downloads.checked;
    const siteData = form.siteData.checked;
    if (!history && !downloads && !siteData) return;
    const seconds = PERIOD_SECONDS[form.period.value] ?? 0;
    const since = seconds ? Date.now() - seconds * 1000 : 0;
    try {
      await zarn.history.clearBrowsingData(history, downloads, siteData, since);
      toast(t("Данные удалены"));
      ui.library?.refresh?.(true);
      ui.refreshDownloads?.();
    } catch (e) {
      toast(errorText(e));
    }
  }, { once: true });
  openModal(dialog);
}

Object.assign(ui, { openClearData });

// ---------------------------------------------------------------- "ui:command"

const commandTable = new Map();
const commandPrefixes = [];

function onCommand(id, action) {
  commandTable.set(id, action);
}

function onCommandPrefix(prefix, action) {
  commandPrefixes.push([prefix, action]);
}

function runCommand(id) {
  if (typeof id !== "string") return;
  const exact = commandTable.get(id);
  if (exact) return exact(id);
  for (const [prefix, action] of commandPrefixes)
    if (id.startsWith(prefix)) return action(id.slice(prefix.length), id);
}

onCommand("focus-address", () => {
  const input = $("#address");
  input.focus();
  input.select();
});
onCommand("toggle-sidebar", () => ui.setSidebar?.(!state.sidebarOpen));
onCommand("app:toolbar-edit", () => ui.toolbar?.edit(true));
onCommand("app:clear-data", () => openClearData());
onCommand("app:link-copied", () => toast(t("Ссылка скопирована")));
onCommand("app:link-not-copied", () => toast(t("Не удалось скопировать ссылку")));

// ---------------------------------------------------------------- agent panel

ui.agent = setupAgentPanel(ui);
Object.assign(ui, { setSidebar: ui.agent.setSidebar, sendToAgent: ui.agent.sendToAgent });

// ---------------------------------------------------------------- toolbar

ui.toolbar = setupToolbar({
  $, $$, el, t, zarn, toast,
  getSettings: () => state.settings,
  setSettings: (s) => { state.settings = s; },
  services: () => infraServices(),
  // The status object names each service's picture in the "icons" folder.
  serviceIcon: (svc) => {
    const icon = el("span", { class: "svc-ic" });
    icon.style.setProperty("--icon", `url("icons/${svc.icon || "mirelo.svg"}")`);
    return icon;
  },
  coverView,
  onLayout: () => {
    syncBounds();
    ui.placeStudioPanel?.();
  },
});

// ---------------------------------------------------------------- tab strip and address form

setupTabStrip({ ui, state, zarn });

function infraServices() {
  // The services are listed without their addresses while no configuration is loaded: no buttons.
  if (state.infra && state.infra.configured === false) return [];
  const list = state.infra?.config?.services || state.infra?.services || [];
  return Array.isArray(list) ? list.filter((s) => s && s.id !== "settings") : [];
}

// ---------------------------------------------------------------- popups

const popups = setupPopups({ $, zarn });
Object.assign(ui, { popup: popups.popup, openPopup: popups.openPopup });

$("#app-settings").addEventListener("click", (e) => ui.openPopup("appmenu", e.currentTarget));
$("#profile").addEventListener("click", (e) => {
  // Without an infrastructure configuration the button imports one.
  if (!state.infra?.configured) return importConfig();
  ui.openPopup("profile", e.currentTarget);
});

// The profile button shows the signed-in user: the picture, else the initials; a person while
// nobody is signed in.
function drawProfileButton() {
  const box = $("#avatar");
  const p = state.profile;
  const signedIn = state.infra?.configured === true && p?.signedIn === true;
  box.removeAttribute("style");
  box.textContent = "";
  box.classList.toggle("signed-in", signedIn);
  if (signedIn && p.avatar) box.style.backgroundImage = `url("${p.avatar}")`;
  else if (signedIn) box.textContent = initials(p.name, p.email);
  $("#profile").title = (signedIn && (p.name || p.email)) || t("Профиль инфраструктуры");
}
ui.redraw.profile = drawProfileButton;
// A configuration imported or forgotten brings its service buttons or takes them away.
ui.redraw.services = () => ui.toolbar.drawServices();

// ---------------------------------------------------------------- notifications

ui.notifications = setupNotifications(ui);

// ---------------------------------------------------------------- library and find bar

const isPhone = () => ui.isPhone?.() === true;

function showDownloads(list) {
  const btn = $("#downloads-btn");
  btn.hidden = isPhone() || !list.length;
  btn.classList.toggle("busy", list.some((d) => d.state === "progress"));
}

function refreshDownloads() {
  return zarn.downloads.list("").then((list) => showDownloads(Array.isArray(list) ? list : []), () => {});
}

ui.library = setupLibrary({
  $, el, t, msg, zarn, toast, coverView, openModal,
  lang: () => state.settings?.language || document.documentElement.lang || "ru",
  confirm: (message) => zarn.ui.confirm(message),
  openUrl: (url) => zarn.tabs.create(url, true, true),
  onDownloads: showDownloads,
});
const openLibrary = (which) => {
  if (!isPhone()) ui.library.open(which);
};
$("#history-btn").addEventListener("click", () => openLibrary("history"));
$("#downloads-btn").addEventListener("click", () => openLibrary("downloads"));
for (const id of ["app:history", "history"]) onCommand(id, () => openLibrary("history"));
for (const id of ["app:downloads", "downloads"]) onCommand(id, () => openLibrary("downloads"));
onStart(() => {
  $("#history-btn").hidden = isPhone();
  refreshDownloads();
});

const findBar = setupFind({ $, t, zarn, syncBounds });
onCommand("find", () => findBar.openFind());
Object.assign(ui, { refreshDownloads, showDownloads, ...findBar });

// ---------------------------------------------------------------- welcome screen

// The import with its file dialog; a failure is shown, a cancelled dialog is not.
async function importConfig() {
  if (ui.importConfig) return ui.importConfig();
  const result = await zarn.infra.importConfig().catch((e) => ({ ok: false, error: String(e) }));
  if (result && result.ok === false && !result.canceled && result.error) toast(result.error);
  return result;
}

ui.welcome = setupWelcome({
  $, $$, el, t, zarn,
  state,
  coverView,
  importConfig: () => importConfig(),
  setLanguage: (code) => ui.setLanguage?.(code),
  applyLook: (settings) => window.vkTheme?.apply(settings),
});

// ---------------------------------------------------------------- settings dialog

// The avatar cropper of the settings' avatar view (a global, so that the self-test reaches it).
window.vkCropAvatar = cropAvatar;
// The dialog's gateway group is there only while the agent's gateway tools are.
ui.gatewayToolsOn = () => INFRA_TOOLS_ENABLED;
// The settings dialog draws the voice view with the speech feature's panels.
ui.voice = { setupSettings: setupVoiceSettings, languageNamer };
ui.settings = setupSettings(ui);
ui.account = setupAccountDialog(ui);

// ---------------------------------------------------------------- local model studio

const studioFrame = setupStudioFrame({
  $, zarn, toast, msg, coverView, isPhone,
  closeSettings: () => {
    if (ui.settings.dialog.open) ui.settings.dialog.close("cancel");
  },
});
Object.assign(ui, {
  openStudioPanel: studioFrame.open,
  hideStudioPanel: studioFrame.hide,
  hideStudio: studioFrame.hide,
  placeStudioPanel: studioFrame.place,
});
ui.studio = setupStudio({
  $, el, t, msg, zarn,
  settings: () => state.settings,
  defaultBaseUrl: DEFAULT_LLM_BASE_URL,
  openPanel: () => studioFrame.open(),
  onAgent: (settings) => {
    state.settings = settings;
    ui.settings.agentChanged(settings);
    ui.redraw.model?.();
  },
  onState: (st) => {
    $("#studio-btn").hidden = isPhone() || !(st?.available && st?.installed);
  },
});
onCommand("studio", async () => {
  if (isPhone()) return;
  if (!(await ui.studio.launch().catch(() => false))) ui.settings.open("ai", "studio");
});
onStart(() => {
  if (!isPhone()) ui.studio.open();
});

// ---------------------------------------------------------------- saved passwords

ui.passwords = setupPasswords(ui);

// ---------------------------------------------------------------- translation buttons

ui.translate = setupTranslate(ui);
setupVoiceButton(ui);

// ---------------------------------------------------------------- subscriptions

zarn.tabs.onUpdate((p) => {
  state.tabs = p?.tabs || [];
  state.activeId = p?.activeId ?? null;
  ui.redraw.tabs?.();
  ui.redraw.voice?.();
});
zarn.infra.onUpdate((p) => {
  state.infra = p;
  ui.redraw.services?.();
  ui.redraw.profile?.();
  ui.redraw.bell?.();
  ui.welcome.refresh();
});
zarn.infra.onProfile((p) => {
  state.profile = p;
  ui.redraw.profile?.();
  ui.redraw.bell?.();
  ui.redraw.appearancePane?.();
  if (!p?.signedIn) ui.closeAccount?.();
});
zarn.mirelo.onCount((n) => {
  state.notifications = n == null ? 0 : Number(n);
  ui.redraw.bell?.();
});
zarn.onMic((on) => {
  state.micActive = !!on;
  ui.redraw.noise?.();
});
zarn.onNoise((on) => {
  state.noise = !!on;
  ui.redraw.noise?.();
});
zarn.onToast((text) => toast(text));
zarn.onLook((settings) => {
  state.settings = settings;
  window.vkTheme?.apply(settings);
});
zarn.onSettings((settings) => ui.settings.follow(settings));
zarn.onDownload((d) => {
  if (d?.state === "progress") toast(t("Загрузка началась: {0}", d.name || ""));
  else if (d?.success === true) toast(t("Загружено: {0}", d.path || ""));
  else if (d?.reason) toast(t("Не удалось загрузить: {0}", t(d.reason)));
  else toast(t("Загрузка не удалась"));
  ui.refreshDownloads?.();
  ui.library?.refresh?.();
});
zarn.onCommand((id) => runCommand(id));

// ---------------------------------------------------------------- self-test surface

// The names the self-test mode drives the page by.
Object.assign(ui, {
  openSettings: (...args) => ui.settings.open(...args),
  tools: ui.agent.tools,
  renderTabs: () => ui.redraw.tabs?.(),
  renderServices: () => (ui.redraw.services ? ui.redraw.services() : ui.toolbar.apply()),
});

// ---------------------------------------------------------------- start

function onStart(fn) {
  startHooks.push(fn);
}

async function start() {
  syncBounds();
  let snap;
  try {
    snap = await zarn.ready();
  } catch (e) {
    toast(t("Ошибка запуска: {0}", errorText(e)));
    snap = await zarn.getState();
  }
  state.tabs = snap.tabs || [];
  state.activeId = snap.activeId ?? null;
  state.infra = snap.infra ?? null;
  state.profile = snap.profile ?? null;
  state.settings = snap.settings ?? null;
  state.notifications = snap.notifications ?? 0;
  state.micActive = !!snap.micActive;
  state.noise = snap.settings?.noiseSuppression !== false;
  state.version = snap.version || "";
  state.languages = snap.languages || [];
  state.frameless = !!snap.frameless;
  document.body.classList.add(`platform-${snap.platform}`);
  if (snap.frameless) setupWindowControls();

  ui.toolbar.apply();
  for (const name of ["tabs", "services", "profile", "model", "downloads", "bell", "noise"]) ui.redraw[name]?.();
  if (snap.notice) toast(snap.notice);
  for (const hook of startHooks) await hook(snap);
  syncBounds();

  const e2e = await zarn.e2e.config().catch(() => ({ enabled: false }));
  if (e2e?.enabled) {
    const { run } = await import("./js/selftest.js");
    run(ui, e2e);
  } else if (state.settings?.welcomeDone === false && !state.infra?.configured) {
    ui.welcome.show();
  }
}

start();
