// The user's toolbar: order, dividers, switched-off items, the edge it sits at, the quick
// setup on the toolbar itself, the settings list, and the pinned infrastructure services.
// The rules at the top are plain functions so that they can be checked without a page.

export const DIVIDER = "|";

export const ITEMS = [
  { id: "back", name: "Назад", el: "#back" },
  { id: "forward", name: "Вперёд", el: "#forward" },
  { id: "reload", name: "Обновить", el: "#reload" },
  { id: "home", name: "Домашняя страница", el: "#home" },
  { id: "address", name: "Адресная строка", el: "#address-form", fixed: true },
  { id: "notif", name: "Уведомления", el: "#notif", note: "Видны после входа в инфраструктуру" },
  { id: "services", name: "Сервисы инфраструктуры", el: "#services", note: "Видны, когда подключён конфиг инфраструктуры" },
  { id: "profile", name: "Профиль инфраструктуры", el: "#profile" },
  { id: "zarn", name: "Панель Zarn", el: "#toggle-sidebar" },
  { id: "studio", name: "Tessary Studio", el: "#studio-btn", note: "Видна, когда студия установлена" },
  { id: "history", name: "История", el: "#history-btn" },
  { id: "downloads", name: "Загрузки", el: "#downloads-btn", note: "Видна, когда есть загрузки" },
  { id: "settings", name: "Настройки приложения", el: "#app-settings", fixed: true },
];

// Buttons that can be switched off but not moved.
export const SWITCHES = [
  { id: "translate", name: "Перевод страницы", el: "#translate" },
  { id: "voice", name: "Синхронный перевод", el: "#voice" },
  { id: "newtab", name: "Кнопка новой вкладки", el: "#newtab" },
];

export const DEFAULT_LAYOUT = [
  "back", "forward", "reload", "home", "address", "notif", "services", DIVIDER,
  "profile", "zarn", "studio", "history", "downloads", "settings",
];

export const POSITIONS = ["top", "bottom", "left", "right"];

const ITEM_IDS = new Set(ITEMS.map((i) => i.id));
const isFixed = (id) => ITEMS.some((i) => i.id === id && i.fixed);

export function normalizePosition(position) {
  return POSITIONS.includes(position) ? position : "top";
}

// Known ids once each, dividers only between items, and items added in later versions put
// back next to their neighbour of the default layout.
export function normalizeLayout(saved) {
  const source = Array.isArray(saved) && saved.length > 0 ? saved : DEFAULT_LAYOUT;
  const out = [];
  const seen = new Set();
  for (const id of source) {
    if (id === DIVIDER) out.push(id);
    else if (ITEM_IDS.has(id) && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  }
  DEFAULT_LAYOUT.forEach((id, i) => {
    if (id === DIVIDER || seen.has(id)) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = out.indexOf(DEFAULT_LAYOUT[j]);
      if (DEFAULT_LAYOUT[j] !== DIVIDER && k >= 0) {
        at = k + 1;
        break;
      }
    }
    out.splice(at, 0, id);
    seen.add(id);
  });
  const tidy = [];
  for (const id of out) {
    if (id === DIVIDER && (tidy.length === 0 || tidy[tidy.length - 1] === DIVIDER)) continue;
    tidy.push(id);
  }
  while (tidy[tidy.length - 1] === DIVIDER) tidy.pop();
  return tidy;
}

// `entries` are the toolbar's children in order, each {divider, shown}; the answer says for
// each entry whether it shows. A divider shows only with a shown button before it (since
// the last shown divider) and another one after it.
export function tidyDividers(entries) {
  const result = entries.map((e) => !e.divider && e.shown);
  let buttonSince = false;
  entries.forEach((e, i) => {
    if (!e.divider) {
      if (e.shown) buttonSince = true;
      return;
    }
    const after = entries.slice(i + 1).some((x) => !x.divider && x.shown);
    result[i] = buttonSince && after;
    if (result[i]) buttonSince = false;
  });
  return result;
}

// Where "Добавить разделитель" puts a divider: the last place between two items that are not
// dividers; -1 when there is none.
export function dividerSlot(layout) {
  for (let i = layout.length - 1; i >= 1; i--)
    if (layout[i] !== DIVIDER && layout[i - 1] !== DIVIDER) return i;
  return -1;
}

// The toolbar setting with every field in its normal form.
export function readToolbar(settings) {
  const tb = settings?.toolbar || {};
  return {
    position: normalizePosition(tb.position),
    layout: normalizeLayout(tb.layout),
    hidden: Array.isArray(tb.hidden) ? [...tb.hidden] : [],
    hiddenServices: Array.isArray(tb.hiddenServices) ? [...tb.hiddenServices] : [],
  };
}

// The new pinned list in the configuration's order.
export function togglePin(services, pinned, id) {
  const set = new Set(pinned);
  if (set.has(id)) set.delete(id);
  else set.add(id);
  return services.map((s) => s.id).filter((s) => set.has(s));
}

// Moves the entry at `from` so that it stands before the entry now at `before` (the end when
// `before` is the length).
export function moveEntry(layout, from, before) {
  const out = [...layout];
  const [entry] = out.splice(from, 1);
  out.splice(before > from ? before - 1 : before, 0, entry);
  return out;
}

// An entry dragged off the toolbar: a divider leaves the order, an item that is not fixed is
// switched off and keeps its place; fixed items stay.
export function dropEntry(tb, index) {
  const id = tb.layout[index];
  if (id === DIVIDER) return { ...tb, layout: tb.layout.filter((_, i) => i !== index) };
  if (isFixed(id) || tb.hidden.includes(id)) return tb;
  return { ...tb, hidden: [...tb.hidden, id] };
}

// The edge nearest to a point, measured in fractions of the area below the tab strip.
export function nearestEdge(x, y, area) {
  const fx = (x - area.left) / area.width;
  const fy = (y - area.top) / area.height;
  const d = { top: fy, bottom: 1 - fy, left: fx, right: 1 - fx };
  return POSITIONS.reduce((best, p) => (d[p] < d[best] ? p : best), "top");
}

// ---------------------------------------------------------------- the page component

export function setupToolbar(h) {
  const { $, el, t, zarn } = h;
  const bar = $("#toolbar");
  const app = $("#app");
  let position = "top";
  let editing = false;
  let saveTimer = 0;
  let quickMenu = null;
  let listRoot = null;
  let lastServicesKey = "";
  const itemEl = (id) => $(ITEMS.find((i) => i.id === id)?.el || SWITCHES.find((s) => s.id === id)?.el);

  const current = () => readToolbar(h.getSettings());

  function tidy() {
    const kids = [...bar.children];
    const shown = tidyDividers(
      kids.map((k) => ({
        divider: k.classList.contains("tb-div"),
        shown: !k.hidden && !k.classList.contains("tb-off"),
      })),
    );
    kids.forEach((k, i) => {
      if (k.classList.contains("tb-div")) k.classList.toggle("tb-off", !shown[i]);
    });
  }

  function apply() {
    const tb = current();
    const moved = tb.position !== position;
    position = tb.position;
    app.dataset.tbPos = position;
    const side = position === "left" || position === "right";
    bar.querySelectorAll(".tb-div").forEach((d) => d.remove());
    const placed = new Set();
    for (const id of tb.layout) {
      if (id === DIVIDER) {
        bar.append(el("span", { class: "tb-div" }));
        continue;
      }
      const node = itemEl(id);
      if (!node) continue;
      placed.add(node);
      // A column has no room for the address field: it gets a row of its own.
      if (id === "address" && side) $("#addr-strip").append(node);
      else bar.append(node);
    }
    // Elements the layout does not name stay, after the others.
    [...bar.children].forEach((k) => {
      if (!placed.has(k) && !k.classList.contains("tb-div")) bar.append(k);
    });
    for (const item of ITEMS)
      if (!item.fixed) itemEl(item.id)?.classList.toggle("tb-off", tb.hidden.includes(item.id));
    for (const sw of SWITCHES) itemEl(sw.id)?.classList.toggle("tb-off", tb.hidden.includes(sw.id));
    tidy();
    drawServices();
    if (moved) requestAnimationFrame(() => h.onLayout?.());
  }

  // Buttons the app shows and hides re-tidy the dividers.
  new MutationObserver(() => tidy()).observe(bar, {
    subtree: true,
    attributes: true,
    attributeFilter: ["hidden"],
  });

  function save(next) {
    const tb = { ...next, layout: normalizeLayout(next.layout) };
    h.setSettings({ ...h.getSettings(), toolbar: tb });
    apply();
    if (listRoot) drawList(listRoot);
    if (quickMenu) drawQuickMenu();
    clearTimeout(saveTimer);
    saveTimer = setTimeout(async () => {
      try {
        const s = await zarn.settings.update({ toolbar: h.getSettings().toolbar });
        if (s) h.setSettings(s);
      } catch {
        // The next change sends the whole object again.
      }
    }, 250);
  }

  function setHidden(id, off) {
    const tb = current();
    if (isFixed(id)) return;
    const hidden = tb.hidden.filter((x) => x !== id);
    if (off) hidden.push(id);
    save({ ...tb, hidden });
  }

  function move(index, delta) {
    const tb = current();
    const to = index + delta;
    if (to < 0 || to >= tb.layout.length) return;
    const layout = [...tb.layout];
    [layout[index], layout[to]] = [layout[to], layout[index]];
    save({ ...tb, layout });
  }

  function addDivider() {
    const tb = current();
    const at = dividerSlot(tb.layout);
    if (at < 0) return;
    const layout = [...tb.layout];
    layout.splice(at, 0, DIVIDER);
    save({ ...tb, layout });
  }

  function removeAt(index) {
    const tb = current();
    const layout = [...tb.layout];
    const [id] = layout.splice(index, 1);
    if (id === DIVIDER) save({ ...tb, layout });
  }

  function reset() {
    save({ position: "top", layout: [...DEFAULT_LAYOUT], hidden: [], hiddenServices: [] });
  }

  function setPosition(p) {
    save({ ...current(), position: normalizePosition(p) });
  }

  // ---- settings list (the appearance pane's toolbar part)

  function drawList(root) {
    listRoot = root;
    const tb = current();
    root.replaceChildren();
    const rows = el("div", { class: "tb-list" });
    tb.layout.forEach((id, index) => {
      const keys = (e) => {
        if (!e.altKey) return;
        if (e.key === "ArrowUp") move(index, -1);
        else if (e.key === "ArrowDown") move(index, 1);
        else return;
        e.preventDefault();
        root.querySelectorAll(".tb-row")[index + (e.key === "ArrowUp" ? -1 : 1)]?.focus();
      };
      if (id === DIVIDER) {
        rows.append(el("div", { class: "tb-row divider", tabindex: "0", onkeydown: keys },
          el("span", { class: "tb-name", text: t("Разделитель") }),
          el("button", { class: "icon-btn small", type: "button", text: "×", onclick: () => removeAt(index) })));
        return;
      }
      const item = ITEMS.find((i) => i.id === id);
      const sw = el("input", { type: "checkbox", disabled: item.fixed, onchange: (e) => setHidden(id, !e.target.checked) });
      sw.checked = item.fixed || !tb.hidden.includes(id);
      const extra = [];
      if (id === "address")
        for (const s of SWITCHES.slice(0, 2)) extra.push(switchRow(s, tb));
      if (id === "services") {
        const list = h.services();
        if (!list.length) extra.push(el("small", { text: t("Список появится, когда будет подключён конфиг инфраструктуры") }));
        for (const svc of list) {
          const box = el("input", { type: "checkbox", onchange: (e) => {
            const cur = current();
            const hs = cur.hiddenServices.filter((x) => x !== svc.id);
            if (!e.target.checked) hs.push(svc.id);
            save({ ...cur, hiddenServices: hs });
          } });
          box.checked = !tb.hiddenServices.includes(svc.id);
          extra.push(el("label", { class: "tb-sub" }, box, svc.title));
        }
      }
      rows.append(el("div", { class: "tb-row", tabindex: "0", onkeydown: keys },
        el("span", { class: "tb-name", text: t(item.name) }),
        el("small", { text: item.fixed ? t("Всегда на панели") : item.note ? t(item.note) : "" }),
        sw, ...extra));
    });
    root.append(
      rows,
      switchRow(SWITCHES[2], tb),
      el("div", { class: "tb-positions" },
        ...POSITIONS.map((p) => el("button", { type: "button", class: `btn${tb.position === p ? " sel" : ""}`,
          text: t(POSITION_NAMES[p]), onclick: () => setPosition(p) }))),
      el("div", { class: "tb-actions" },
        el("button", { type: "button", class: "btn", text: t("Добавить разделитель"), onclick: addDivider }),
        el("button", { type: "button", class: "btn", text: t("Как было"), onclick: reset }),
        el("button", { type: "button", class: "btn", text: t("Быстрая настройка на самой панели"), onclick: () => {
          h.onQuick?.();
          edit(true);
        } })),
    );
  }

  function switchRow(s, tb) {
    const box = el("input", { type: "checkbox", onchange: (e) => setHidden(s.id, !e.target.checked) });
    box.checked = !tb.hidden.includes(s.id);
    return el("label", { class: "tb-sub" }, box, t(s.name));
  }

  // ---- quick setup on the toolbar itself

  function swallow(e) {
    if (!editing) return;
    if (e.target.closest?.("#toolbar, #addr-strip")) {
      e.preventDefault();
      e.stopPropagation();
    }
  }
  function onKey(e) {
    if (editing && e.key === "Escape") {
      e.preventDefault();
      edit(false);
    }
  }
  document.addEventListener("click", swallow, true);
  document.addEventListener("submit", swallow, true);
  document.addEventListener("keydown", onKey, true);

  // ---- dragging on the real toolbar while editing

  const DRAG_START = 4;
  const TAKE_OUT = 36;

  function layoutIndex(node, layout) {
    if (node.classList.contains("tb-div")) {
      const nth = [...bar.querySelectorAll(".tb-div")].indexOf(node);
      let seen = -1;
      return layout.findIndex((id) => id === DIVIDER && ++seen === nth);
    }
    return layout.indexOf(node.dataset.item);
  }

  bar.addEventListener("pointerdown", (e) => {
    if (!editing || e.button !== 0) return;
    const node = e.target.closest(".tb-item, .tb-div");
    if (node && node.parentElement === bar) dragItem(e, node);
    else if (e.target === bar) dragBar(e);
  });

  function dragItem(down, node) {
    const start = { x: down.clientX, y: down.clientY };
    const column = position === "left" || position === "right";
    let ghost = null;
    let out = false;
    const move = (e) => {
      if (!ghost) {
        if (Math.abs(e.clientX - start.x) + Math.abs(e.clientY - start.y) < DRAG_START) return;
        ghost = node.cloneNode(true);
        ghost.classList.add("tb-ghost");
        document.body.append(ghost);
        node.classList.add("tb-dragging");
      }
      ghost.style.left = `${e.clientX - 14}px`;
      ghost.style.top = `${e.clientY - 14}px`;
      const r = bar.getBoundingClientRect();
      out = e.clientX < r.left - TAKE_OUT || e.clientX > r.right + TAKE_OUT ||
        e.clientY < r.top - TAKE_OUT || e.clientY > r.bottom + TAKE_OUT;
      ghost.classList.toggle("tb-out", out && !isFixed(node.dataset.item) && node.dataset.item !== "address");
    };
    const up = (e) => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      if (!ghost) return;
      ghost.remove();
      node.classList.remove("tb-dragging");
      const tb = current();
      const from = layoutIndex(node, tb.layout);
      if (from < 0) return;
      if (out) {
        save(dropEntry(tb, from));
        return;
      }
      const others = [...bar.children].filter((k) => k !== node && k.offsetParent !== null &&
        (k.classList.contains("tb-item") || k.classList.contains("tb-div")));
      const past = others.find((k) => {
        const r = k.getBoundingClientRect();
        return column ? r.top + r.height / 2 > e.clientY : r.left + r.width / 2 > e.clientX;
      });
      const before = past ? layoutIndex(past, tb.layout) : tb.layout.length;
      if (before >= 0) save({ ...tb, layout: moveEntry(tb.layout, from, before) });
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  function dragBar(down) {
    const start = { x: down.clientX, y: down.clientY };
    let moving = false;
    const move = (e) => {
      if (!moving && Math.abs(e.clientX - start.x) + Math.abs(e.clientY - start.y) >= DRAG_START) {
        moving = true;
        document.body.classList.add("tb-moving");
      }
    };
    const up = (e) => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      if (!moving) return;
      document.body.classList.remove("tb-moving");
      const strip = $("#tabstrip").getBoundingClientRect();
      const area = { left: 0, top: strip.bottom, width: innerWidth, height: innerHeight - strip.bottom };
      setPosition(nearestEdge(e.clientX, e.clientY, area));
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  function drawQuickMenu() {
    const tb = current();
    quickMenu.replaceChildren(
      el("h3", { text: t("Быстрая настройка панели инструментов") }),
      el("p", { class: "tb-hint", text: t("Включайте и выключайте кнопки в этом меню; положение панели выбирается ниже.") }),
      ...ITEMS.filter((i) => !i.fixed).map((i) => {
        const on = !tb.hidden.includes(i.id);
        return el("button", { type: "button", class: `tb-entry${on ? " on" : ""}`, onclick: () => setHidden(i.id, on ? true : false) },
          el("span", { text: t(i.name) }), el("small", { text: on ? t("На панели") : "+" }));
      }),
      el("button", { type: "button", class: "tb-entry", onclick: addDivider }, el("span", { text: t("Разделитель") }), el("small", { text: "+" })),
      el("div", { class: "tb-positions" }, ...POSITIONS.map((p) =>
        el("button", { type: "button", class: `btn${tb.position === p ? " sel" : ""}`, text: t(POSITION_NAMES[p]), onclick: () => setPosition(p) }))),
      switchRow(SWITCHES[2], tb),
      el("div", { class: "tb-actions" },
        el("button", { type: "button", class: "btn", text: t("Как было"), onclick: reset }),
        el("button", { type: "button", class: "btn primary", text: t("Готово"), onclick: () => edit(false) })),
    );
  }

  function edit(on) {
    if (on === editing) return;
    editing = on;
    document.body.classList.toggle("tb-editing", on);
    h.coverView("tb-edit", on);
    if (on) {
      quickMenu = el("aside", { id: "tb-quick" });
      document.body.append(quickMenu);
      drawQuickMenu();
    } else {
      quickMenu?.remove();
      quickMenu = null;
    }
  }

  // ---- pinned infrastructure services

  function drawServices() {
    const box = $("#services");
    const settings = h.getSettings() || {};
    const tb = current();
    const list = h.services().filter((s) => !tb.hiddenServices.includes(s.id));
    const pinned = Array.isArray(settings.pinnedServices) ? settings.pinnedServices : ["dashboard"];
    const key = JSON.stringify([list.map((s) => [s.id, s.url, s.title]), pinned, window.vkI18n?.lang]);
    const open = settings.servicesOpen === true;
    if (key !== lastServicesKey) {
      lastServicesKey = key;
      box.replaceChildren();
      const drawer = el("div", { class: "svc-drawer" });
      for (const svc of list) {
        const isPinned = pinned.includes(svc.id);
        const btn = el("button", {
          type: "button",
          class: "icon-btn svc",
          title: `${svc.title} — ${svc.url || ""}\n${t(isPinned ? "Правый щелчок: открепить" : "Правый щелчок: закрепить на панели")}`,
          onclick: () => zarn.infra.open(svc.id),
          oncontextmenu: (e) => {
            e.preventDefault();
            pin(svc);
          },
        }, h.serviceIcon(svc));
        (isPinned ? box : drawer).append(btn);
      }
      if (drawer.children.length) {
        const arrow = el("button", { type: "button", class: "icon-btn svc-arrow", onclick: () => {
          const now = !(h.getSettings()?.servicesOpen === true);
          box.classList.toggle("open", now);
          arrow.title = t(now ? "Свернуть сервисы" : "Показать все сервисы");
          h.setSettings({ ...h.getSettings(), servicesOpen: now });
          zarn.settings.update({ servicesOpen: now }).catch(() => {});
        } }, el("span", { text: "›" }));
        arrow.title = t(open ? "Свернуть сервисы" : "Показать все сервисы");
        box.append(drawer, arrow);
      }
    }
    box.classList.toggle("open", open);
    box.hidden = list.length === 0;
  }

  async function pin(svc) {
    const settings = h.getSettings() || {};
    const pinned = Array.isArray(settings.pinnedServices) ? settings.pinnedServices : ["dashboard"];
    const next = togglePin(h.services(), pinned, svc.id);
    h.setSettings({ ...settings, pinnedServices: next });
    drawServices();
    h.toast?.(t(next.includes(svc.id) ? "{0} закреплён на панели" : "{0} откреплён", svc.title));
    const s = await zarn.settings.update({ pinnedServices: next });
    if (s) h.setSettings(s);
  }

  return {
    apply,
    draw: drawList,
    hide: () => { listRoot = null; },
    edit,
    get editing() { return editing; },
    get position() { return position; },
    set onQuick(fn) { h.onQuick = fn; },
    get hiddenServices() { return current().hiddenServices; },
    drawServices,
  };
}

const POSITION_NAMES = { top: "Сверху", bottom: "Снизу", left: "Слева", right: "Справа" };
