// The library dialog: the visited pages by day and the downloads, with search, the period
// filter, removal and clearing.

import { errorText } from "../shared/error-text.js";
import { decimal } from "../shared/numbers.js";

export const PAGE = 150;
export const RANGE = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };
export const STATE = {
  progress: "Загружается…",
  failed: "Не удалось загрузить",
  missing: "Файл удалён",
};
const RANGE_WORD = {
  hour: "за последний час",
  day: "за последние сутки",
  week: "за последнюю неделю",
  all: "за всё время",
};

// The start of the period in ms since the epoch; 0 for all time.
export function periodSince(range, now = Date.now()) {
  return RANGE[range] ? now - RANGE[range] : 0;
}

// Sizes in decimal units; the empty text for 0.
export function formatSize(n, t) {
  if (n >= 1e9) return t("{0} ГБ", decimal(n / 1e9, 1));
  if (n >= 1e6) return t("{0} МБ", decimal(n / 1e6, 1));
  if (n >= 1e3) return t("{0} КБ", String(Math.round(n / 1e3)));
  if (n > 0) return t("{0} Б", String(n));
  return "";
}

const dayKey = (d) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

// The header of a day: weekday, day and month (and the year when it is not this year), after
// "Сегодня · " or "Вчера · " for those days.
export function dayTitle(time, lang, t, now = new Date()) {
  const d = new Date(time);
  const options = { weekday: "long", day: "numeric", month: "long" };
  if (d.getFullYear() !== now.getFullYear()) options.year = "numeric";
  const date = d.toLocaleDateString(lang, options);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(d) === dayKey(now)) return t("Сегодня") + " · " + date;
  if (dayKey(d) === dayKey(yesterday)) return t("Вчера") + " · " + date;
  return date;
}

export function timeOfDay(time, lang) {
  return new Date(time).toLocaleTimeString(lang, { hour: "2-digit", minute: "2-digit" });
}

// The width of the time column in pixels: wide enough for the language's longest time of day
// ("11:59 PM" where the clock has 12 hours), and never narrower than "23:59".
export function timeColumnWidth(lang) {
  const longest = timeOfDay(new Date(2024, 0, 1, 23, 58).getTime(), lang);
  return Math.max(44, Math.ceil([...longest].length * 8.5));
}

// The badge letter of a site without an icon.
export function hostLetter(host) {
  const h = String(host || "").replace(/^www\./, "");
  return h ? [...h][0].toUpperCase() : "?";
}

// The small line of a download: its state (or, when done, its size), why a failed one failed,
// and its host.
export function downloadLine(d, t) {
  const state = d.state === "done" ? formatSize(d.size || 0, t) : STATE[d.state] ? t(STATE[d.state]) : "";
  const reason = d.state === "failed" && d.reason ? t(d.reason) : "";
  return [state, reason, d.host || ""].filter(Boolean).join(" · ");
}

// What an empty list says.
export function emptyText(tab, searching, ranged) {
  if (tab === "history") return searching || ranged ? "Ничего не найдено" : "История пуста";
  return searching ? "Ничего не найдено" : "Загрузок пока нет";
}

const ICON_X = '<svg viewBox="0 0 24 24"><path d="M7 7l10 10M17 7L7 17"/></svg>';
const ICON_FILE =
  '<svg viewBox="0 0 24 24"><path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4"/></svg>';

function svg(markup) {
  const span = document.createElement("span");
  span.className = "lib-svg";
  span.innerHTML = markup; // fixed drawings of this module, never outside text
  return span;
}

export function setupLibrary({ $, el, t, msg, lang, openModal, coverView, toast, confirm, openUrl, onDownloads, zarn }) {
  const dialog = $("#library-dialog");
  const search = $("#lib-search");
  const range = $("#lib-range");
  const list = $("#lib-list");
  let tab = "history";
  let items = [];
  let more = false;
  let timer = 0;
  let loadingTimer = 0;

  function show(which) {
    tab = which;
    list.style.setProperty("--lib-time-width", timeColumnWidth(lang()) + "px");
    for (const b of dialog.querySelectorAll("[data-lib-tab]"))
      b.classList.toggle("sel", b.dataset.libTab === tab);
    $("#lib-history-tools").hidden = tab !== "history";
    $("#lib-downloads-tools").hidden = tab !== "downloads";
    search.placeholder = tab === "history" ? t("Поиск в истории") : t("Поиск в загрузках");
    list.scrollTop = 0;
    return tab === "history" ? loadHistory(false) : loadDownloads();
  }

  function dayHeaders(rows, time, last) {
    const key = dayKey(new Date(time));
    if (key !== last.key) rows.push(el("div", { class: "lib-day", text: dayTitle(time, lang(), t) }));
    last.key = key;
  }

  async function loadHistory(append) {
    const before = append && items.length ? items[items.length - 1].time : null;
    const r = await zarn.history.list(search.value, before, periodSince(range.value), PAGE);
    // A large history is still being read: the list says so and asks again a moment later.
    if (r?.loading) {
      clearTimeout(loadingTimer);
      list.replaceChildren(el("p", { class: "lib-empty", text: t("История загружается…") }));
      loadingTimer = setTimeout(() => {
        if (dialog.open && tab === "history") loadHistory(false);
      }, 300);
      return;
    }
    const got = Array.isArray(r?.items) ? r.items : [];
    items = append ? items.concat(got) : got;
    more = got.length === PAGE;
    drawHistory();
  }

  function drawHistory() {
    const rows = [];
    const last = { key: "" };
    for (const item of items) {
      dayHeaders(rows, item.time, last);
      const icon = item.icon
        ? el("img", { class: "lib-ic", src: item.icon, alt: "" })
        : el("span", { class: "lib-ic letter", text: hostLetter(item.host) });
      const remove = el("button", { type: "button", class: "icon-btn lib-x", title: t("Удалить из истории") }, svg(ICON_X));
      remove.addEventListener("click", async (e) => {
        e.stopPropagation();
        await zarn.history.remove([item.id]);
        items = items.filter((i) => i.id !== item.id);
        drawHistory();
      });
      const row = el(
        "div",
        { class: "lib-row", "data-id": String(item.id), title: item.url },
        el("span", { class: "lib-time", text: timeOfDay(item.time, lang()) }),
        icon,
        el("span", { class: "lib-text" }, el("b", { text: item.title || item.url }), el("small", { text: item.host || "" })),
        remove,
      );
      row.addEventListener("click", () => {
        dialog.close();
        openUrl(item.url);
      });
      rows.push(row);
    }
    if (!items.length)
      rows.push(el("p", { class: "lib-empty", text: t(emptyText("history", !!search.value, range.value !== "all")) }));
    if (more) {
      const next = el("button", { type: "button", class: "btn lib-more", text: t("Показать ещё") });
      next.addEventListener("click", () => loadHistory(true));
      rows.push(next);
    }
    list.replaceChildren(...rows);
  }

  async function clearHistory() {
    const word = t(RANGE_WORD[range.value] || RANGE_WORD.all);
    if (!(await confirm(t("Удалить историю {0}?", word)))) return;
    await zarn.history.clear(periodSince(range.value));
    toast(t("История удалена"));
    await loadHistory(false);
  }

  async function loadDownloads() {
    const downloads = await zarn.downloads.list(search.value);
    const listed = Array.isArray(downloads) ? downloads : [];
    drawDownloads(listed);
    onDownloads?.(listed);
  }

  async function act(command, id) {
    try {
      await command(id);
    } catch (e) {
      toast(msg(errorText(e)));
      await loadDownloads();
    }
  }

  function drawDownloads(downloads) {
    const rows = [];
    const last = { key: "" };
    for (const d of downloads) {
      dayHeaders(rows, d.time, last);
      const parts = [
        el("span", { class: "lib-time", text: timeOfDay(d.time, lang()) }),
        el("span", { class: "lib-ic file" }, svg(ICON_FILE)),
        el("span", { class: "lib-text" }, el("b", { text: d.name || d.url }), el("small", { text: downloadLine(d, t) })),
      ];
      if (d.state === "done") {
        const reveal = el("button", { type: "button", class: "btn lib-act", text: t("Показать в папке") });
        reveal.addEventListener("click", (e) => {
          e.stopPropagation();
          act(zarn.downloads.reveal, d.id);
        });
        parts.push(reveal);
      }
      if (d.state === "progress") parts.push(el("span", { class: "lib-spin" }));
      else {
        const remove = el("button", { type: "button", class: "icon-btn lib-x", title: t("Убрать из списка") }, svg(ICON_X));
        remove.addEventListener("click", async (e) => {
          e.stopPropagation();
          await zarn.downloads.remove(d.id);
          await loadDownloads();
        });
        parts.push(remove);
      }
      const row = el("div", { class: "lib-row lib-dl", "data-state": d.state, title: d.path }, ...parts);
      row.addEventListener("click", () => {
        if (d.state === "done") act(zarn.downloads.open, d.id);
      });
      rows.push(row);
    }
    if (!downloads.length) rows.push(el("p", { class: "lib-empty", text: t(emptyText("downloads", !!search.value)) }));
    list.replaceChildren(...rows);
  }

  async function clearDownloads() {
    if (!(await confirm(t("Очистить список загрузок? Сами файлы останутся на диске.")))) return;
    await zarn.downloads.clear();
    toast(t("Список загрузок очищен"));
    await loadDownloads();
  }

  for (const b of dialog.querySelectorAll("[data-lib-tab]"))
    b.addEventListener("click", () => {
      // Each tab has its own search: words typed for visited pages would find no download.
      if (b.dataset.libTab !== tab) {
        clearTimeout(timer);
        search.value = "";
      }
      return show(b.dataset.libTab);
    });
  range.addEventListener("change", () => {
    list.scrollTop = 0;
    loadHistory(false);
  });
  $("#lib-clear").addEventListener("click", () => clearHistory());
  $("#lib-dl-clear").addEventListener("click", () => clearDownloads());
  $("#lib-dl-folder").addEventListener("click", async () => {
    try {
      await zarn.downloads.folder();
    } catch (e) {
      toast(msg(errorText(e)));
    }
  });
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => show(tab), 200);
  });
  search.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !search.value) return;
    e.preventDefault();
    e.stopPropagation();
    search.value = "";
    show(tab);
  });
  dialog.addEventListener("close", () => coverView("library", false));

  return {
    open(which = "history") {
      search.value = "";
      if (dialog.open) return show(which);
      coverView("library", true);
      openModal(dialog);
      search.focus({ preventScroll: true });
      return show(which);
    },
    // The downloads shown again; with `everything`, whichever list is shown (after data was
    // cleared elsewhere).
    refresh(everything = false) {
      if (dialog.open && tab === "downloads") return loadDownloads();
      if (dialog.open && everything) return loadHistory(false);
      return undefined;
    },
    isOpen: () => dialog.open,
    tab: () => tab,
  };
}
