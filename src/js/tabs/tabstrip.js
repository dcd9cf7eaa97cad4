// The tab strip and the address form: drawn only from the last tab list the native side sent;
// every click sends a command and waits for the next "tabs:update".

import { isStartPage, tabTitle } from "../shared/tab-rules.js";

const SVG = "http://www.w3.org/2000/svg";

export const TAB_ICONS = {
  newtab: [
    "M4 6a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z",
    "M4 9h16",
    "M12 12.5v5M9.5 15h5",
  ],
  page: [
    "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z",
    "M3 12h18",
    "M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z",
  ],
};

const CROSS = "M6 6l12 12M18 6L6 18";
const RELOAD = "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7";

// The key of the icon a tab shows, and which kind it is.
export function tabIcon(tab) {
  if (tab.loading) return { key: "spin", kind: "spin" };
  if (tab.favicon) return { key: "img:" + tab.favicon, kind: "img" };
  if (isStartPage(tab.url)) return { key: "newtab", kind: "newtab" };
  return { key: "page", kind: "page" };
}

export function drawKey(tab) {
  return JSON.stringify([tab.title, tab.url, tab.favicon, tab.loading, tab.audible, tab.active]);
}

function svgIcon(paths, cls) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", cls);
  for (const d of paths) {
    const p = document.createElementNS(SVG, "path");
    p.setAttribute("d", d);
    svg.appendChild(p);
  }
  return svg;
}

function buildIcon(tab, onFail) {
  const { kind } = tabIcon(tab);
  if (kind === "spin") {
    const s = document.createElement("span");
    s.className = "spinner";
    return s;
  }
  if (kind === "img") {
    const img = document.createElement("img");
    img.className = "fav";
    img.alt = "";
    img.src = tab.favicon;
    img.addEventListener("error", () => onFail(img), { once: true });
    return img;
  }
  return svgIcon(TAB_ICONS[kind], "fav neutral");
}

export function setupTabStrip({ ui, state, zarn }) {
  const { $, t, msg } = ui;
  const list = $("#tabs");
  const tabNodes = new Map();

  function updateTab(node, tab) {
    if (!node.parts) {
      node.textContent = "";
      const icon = document.createElement("span");
      icon.className = "icon";
      const title = document.createElement("span");
      title.className = "title";
      const audio = document.createElement("span");
      audio.className = "audio";
      audio.textContent = "🔊";
      audio.title = t("Воспроизводит звук");
      audio.hidden = true;
      const close = document.createElement("button");
      close.className = "close";
      close.title = t("Закрыть");
      close.appendChild(svgIcon([CROSS], "x"));
      close.addEventListener("mousedown", (e) => e.stopPropagation());
      close.addEventListener("click", (e) => {
        e.stopPropagation();
        zarn.tabs.close(node.tabId).catch(() => {});
      });
      node.append(icon, title, audio, close);
      node.parts = { icon, title, audio };
      node.iconKey = undefined;
    }
    const { key } = tabIcon(tab);
    if (key !== node.iconKey) {
      const animate = node.iconKey !== undefined;
      const fresh = buildIcon(tab, (img) => {
        const page = svgIcon(TAB_ICONS.page, "fav neutral");
        img.replaceWith(page);
        node.iconKey = "page";
      });
      if (animate) fresh.classList.add("swap-in");
      node.parts.icon.replaceChildren(fresh);
      node.iconKey = key;
    }
    const text = tabTitle(tab, msg);
    if (node.parts.title.textContent !== text) node.parts.title.textContent = text;
    node.parts.audio.hidden = !tab.audible;
  }

  function tabNode(id) {
    const node = document.createElement("div");
    node.className = "tab entering";
    node.setAttribute("role", "tab");
    node.tabId = id;
    node.dataset.id = String(id);
    node.addEventListener("mousedown", (e) => {
      if (e.button === 1) {
        e.preventDefault();
        zarn.tabs.close(id).catch(() => {});
      } else if (e.button === 0) {
        zarn.tabs.activate(id).catch(() => {});
      }
    });
    requestAnimationFrame(() => requestAnimationFrame(() => node.classList.remove("entering")));
    return node;
  }

  function setIcon(button, d) {
    button.replaceChildren(svgIcon([d], ""));
  }

  function renderTabs() {
    const ids = new Set(state.tabs.map((tab) => tab.id));
    for (const [id, node] of tabNodes) {
      if (ids.has(id)) continue;
      tabNodes.delete(id);
      node.classList.add("leaving");
      node.style.pointerEvents = "none";
      setTimeout(() => node.remove(), 240);
    }
    let ref = list.firstChild;
    const skipLeaving = () => {
      while (ref && ref.classList && ref.classList.contains("leaving")) ref = ref.nextSibling;
    };
    for (const tab of state.tabs) {
      let node = tabNodes.get(tab.id);
      if (!node) {
        node = tabNode(tab.id);
        tabNodes.set(tab.id, node);
      }
      const key = drawKey(tab);
      if (node.dataset.key !== key) {
        node.dataset.key = key;
        node.classList.toggle("active", !!tab.active);
        const title = isStartPage(tab.url) ? msg(tab.title || "Новая вкладка") : tab.title;
        node.title = title + "\n" + tab.url;
        updateTab(node, tab);
      }
      skipLeaving();
      if (ref === node) ref = node.nextSibling;
      else list.insertBefore(node, ref);
    }

    const active = state.tabs.find((tab) => tab.active);
    $("#back").disabled = !active || !active.canGoBack;
    $("#forward").disabled = !active || !active.canGoForward;
    const reload = $("#reload");
    const loading = !!(active && active.loading);
    if (reload.dataset.nav !== (loading ? "stop" : "reload")) {
      reload.dataset.nav = loading ? "stop" : "reload";
      setIcon(reload, loading ? CROSS : RELOAD);
    }
    const address = $("#address");
    if (document.activeElement !== address) address.value = active ? active.url : "";
    $("#secure").hidden = !(active && active.url.startsWith("https:"));
    document.title = active ? tabTitle(active, msg) + " — Velok App" : "Velok App";
    ui.redraw.mobile?.();
  }

  // Language switch: every tab is rebuilt in the new language.
  function resetTabs() {
    for (const node of tabNodes.values()) {
      node.parts = null;
      delete node.dataset.key;
    }
  }

  $("#newtab").addEventListener("click", () =>
    zarn.tabs
      .create()
      .then(() => zarn.tabs.focus())
      .catch(() => {}));
  $("#back").dataset.nav = "back";
  $("#forward").dataset.nav = "forward";
  $("#home").dataset.nav = "home";
  for (const id of ["#back", "#forward", "#reload", "#home"]) {
    const button = $(id);
    button.addEventListener("click", () => zarn.tabs.nav(button.dataset.nav).catch(() => {}));
  }

  const form = $("#address-form");
  const address = $("#address");
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const text = address.value;
    address.blur();
    zarn.tabs
      .navigate(text)
      .then(() => zarn.tabs.focus())
      .catch(() => {});
  });
  address.addEventListener("focus", () => address.select());
  address.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    address.blur();
    renderTabs();
  });

  ui.renderTabs = renderTabs;
  ui.resetTabs = resetTabs;
  ui.redraw.tabs = renderTabs;
  return { renderTabs, resetTabs };
}
