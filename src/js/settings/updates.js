// The updates pane of the settings dialog: version, status line, progress bar and prompts.

import { decimal } from "../shared/numbers.js";

const MIB = 1048576;

// What one "update:progress" shows: the status text (source and values), the bar's fraction
// (null: leave the bar) and the toast step.
export function progressInfo(received, total) {
  if (typeof total === "number" && total > 0) {
    return {
      text: "Загружаем обновление: {0}%",
      value: String(Math.min(100, Math.round((received * 100) / total))),
      fraction: Math.min(1, received / total),
      step: Math.floor((received * 10) / total),
    };
  }
  return {
    text: "Загружаем обновление: {0} МБ",
    value: decimal(received / MIB, 1),
    fraction: null,
    step: Math.floor(received / (5 * MIB)),
  };
}

const notesSuffix = (s) => (s && s.notes ? "\n\n" + s.notes : "");

// How long the checking line stays at the least.
export const CHECK_SHOWN_MS = 700;

// els: { version, status, bar, barFill, check, install, auto }; env: { zarn, t, msg, toast,
// currentVersion, pause (ms) → promise, a timer by default }.
export function setupUpdates(els, env) {
  const { zarn, t, msg, toast } = env;
  const pause = env.pause || ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const pane = { updateFound: null, updateBusy: false, updateChecked: false, updateStep: -1 };

  function updateState(text, kind) {
    els.status.textContent = text;
    els.status.dataset.state = kind || "idle";
  }

  function updateProgress(part) {
    if (part === null || part === undefined) {
      els.bar.hidden = true;
      return;
    }
    els.bar.hidden = false;
    els.barFill.style.width = Math.round(part * 100) + "%";
  }

  function showUpdate(status) {
    const version = (status && status.current) || env.currentVersion() || "";
    els.version.textContent = version ? t("Версия {0}", version) : "";
    pane.updateFound = status && status.available === true ? status : null;
    els.install.hidden = !pane.updateFound;
    if (!status) {
      updateState(t("Нажмите «Проверить обновления», чтобы узнать, вышла ли новая версия."), "idle");
    } else if (status.configured === false) {
      updateState(t("Сервер обновлений не настроен"), "idle");
    } else if (status.available === true) {
      updateState(t("Доступна версия {0}", status.version) + (status.notes ? ". " + status.notes : ""), "available");
    } else {
      updateState(t("У вас последняя версия"), "ok");
    }
  }

  async function checkUpdates() {
    els.check.disabled = true;
    pane.updateChecked = true;
    updateState(t("Проверяем обновления…"), "busy");
    // A check that answers at once still shows that it ran: its result, often the same as
    // before, comes after the checking line could be seen.
    const seen = pause(CHECK_SHOWN_MS);
    let status;
    let failure = null;
    try {
      status = await zarn.updates.check();
    } catch (e) {
      failure = e;
    }
    await seen;
    if (failure === null) showUpdate(status);
    else updateState(t("Не удалось проверить обновления: {0}", msg(failure)), "error");
    els.check.disabled = false;
  }

  async function installUpdate(asked) {
    const offer = pane.updateFound;
    if (!offer || pane.updateBusy) return;
    if (!asked) {
      const yes = await zarn.ui.confirm(
        t("Установить Velok App {0} и перезапустить приложение?", offer.version) + notesSuffix(offer));
      if (!yes) return;
    }
    pane.updateBusy = true;
    pane.updateStep = -1;
    els.check.disabled = true;
    els.install.disabled = true;
    updateState(t("Загружаем обновление…"), "busy");
    updateProgress(0);
    toast(t("Загружаем обновление…"));
    try {
      await zarn.updates.install();
    } catch (e) {
      const text = t("Не удалось установить обновление: {0}", msg(e));
      updateState(text, "error");
      updateProgress(null);
      toast(text);
    } finally {
      pane.updateBusy = false;
      els.check.disabled = false;
      els.install.disabled = false;
    }
  }

  function openUpdates() {
    return !pane.updateChecked && !pane.updateBusy ? checkUpdates() : Promise.resolve();
  }

  function onProgress(p) {
    const info = progressInfo(p.received, p.total);
    const text = t(info.text, info.value);
    updateState(text, "busy");
    if (info.fraction !== null) updateProgress(info.fraction);
    if (info.step !== pane.updateStep) {
      pane.updateStep = info.step;
      toast(text);
    }
  }

  async function onAvailable(status) {
    pane.updateChecked = true;
    showUpdate(status);
    const yes = await zarn.ui.confirm(
      t("Вышла новая версия Velok App {0} (сейчас {1}). Установить и перезапустить?", status.version, status.current)
        + notesSuffix(status));
    if (yes) installUpdate(true);
  }

  // The settings dialog's hooks.
  function onDialogOpen(settings) {
    els.auto.checked = !(settings && settings.autoUpdate === false);
    if (!pane.updateBusy && !pane.updateChecked) showUpdate(null);
  }

  els.check.addEventListener("click", () => checkUpdates());
  els.install.addEventListener("click", () => installUpdate(false));
  zarn.updates.onAvailable(onAvailable);
  zarn.updates.onProgress(onProgress);

  return { pane, updateState, updateProgress, showUpdate, checkUpdates, installUpdate, openUpdates, onDialogOpen, onProgress, onAvailable };
}
