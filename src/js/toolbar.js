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

// The miniature's scale: the room it has (its width less 18 px) over the items' widths plus
// 4 px each, kept within 0.5 and 1.
export function miniScale(width, itemWidths) {
  const total = itemWidths.reduce((sum, w) => sum + w + 4, 0);
  if (total <= 0) return 1;
  return Math.min(1, Math.max(0.5, (width - 18) / total));
}

// A new order of the entries the miniature shows (`order`: their layout indices) applied to the
// whole layout: an entry it leaves out stays right after the shown entry it followed (at the
// front when none came before it); shown entries missing from `order` are removed.
export function mergeShownOrder(layout, shown, order) {
  const shownSet = new Set(shown);
  const lead = [];
  const groups = new Map();
  let group = lead;
  layout.forEach((id, i) => {
    if (shownSet.has(i)) {
      group = [id];
      groups.set(i, group);
    } else group.push(id);
  });
  return [...lead, ...order.flatMap((i) => groups.get(i) || [])];
}

// Where a dragged entry goes among the others: before the first whose middle lies past the
// pointer (the vertical middle in a column); `mids` are the others' middles in order.
export function insertionIndex(mids, pointer) {
  const i = mids.findIndex((m) => m > pointer);
  return i < 0 ? mids.length : i;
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
    // The change itself is sent: an answer to another settings patch may have replaced the
    // front-end's copy with the stored, older toolbar meanwhile.
    saveTimer = setTimeout(async () => {
      try {
        const s = await zarn.settings.update({ toolbar: tb });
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
    const miniBox = el("div", { class: "tb-mini" });
    root.append(miniBox);
    startMini(miniBox);
    const rows = el("div", { class: "tb-list" });
    rows.addEventListener("pointerdown", (e) => {
      const row = e.target.closest(".tb-row");
      if (e.button !== 0 || !row || e.target.closest("input, button, label")) return;
      dragRow(e, row, [...rows.children].indexOf(row));
    });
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
      const pic = itemEl(id)?.querySelector("svg, img, .avatar");
      rows.append(el("div", { class: "tb-row", tabindex: "0", onkeydown: keys },
        el("span", { class: "tb-pic" }, pic ? pic.cloneNode(true) : null),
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

  // A row dragged up or down: the rows it passes (its middle past theirs) make room for it.
  function dragRow(down, row, index) {
    const rows = [...row.parentElement.children];
    const mids = rows.map((r) => { const b = r.getBoundingClientRect(); return b.top + b.height / 2; });
    const step = row.getBoundingClientRect().height + 6;
    let moving = false;
    let target = index;
    const move = (e) => {
      const dy = e.clientY - down.clientY;
      if (!moving && Math.abs(dy) + Math.abs(e.clientX - down.clientX) < DRAG_START) return;
      moving = true;
      row.classList.add("tb-row-drag");
      row.style.transform = `translateY(${dy}px)`;
      const mid = mids[index] + dy;
      target = index;
      rows.forEach((r, j) => {
        let shift = 0;
        if (j > index && mids[j] < mid) { shift = -step; target = Math.max(target, j); }
        if (j < index && mids[j] > mid) { shift = step; target = Math.min(target, j); }
        if (r !== row) r.style.transform = shift ? `translateY(${shift}px)` : "";
      });
    };
    const up = () => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      rows.forEach((r) => { r.style.transform = ""; });
      row.classList.remove("tb-row-drag");
      if (!moving || target === index) return;
      const tb = current();
      saveSliding({ ...tb, layout: moveEntry(tb.layout, index, target > index ? target + 1 : target) });
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  // ---- the live miniature above the settings list

  let mini = null;

  function startMini(box) {
    mini?.observer.disconnect();
    const observer = new MutationObserver(() => {
      if (mini?.queued) return;
      mini.queued = true;
      requestAnimationFrame(() => {
        if (!mini) return;
        mini.queued = false;
        drawMini();
      });
    });
    for (const node of [bar, $("#addr-strip")])
      observer.observe(node, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden", "class"] });
    mini = { box, observer, queued: false };
    drawMini();
  }

  function stopMini() {
    mini?.observer.disconnect();
    mini = null;
  }

  const shownNode = (n) => n && !n.hidden && !n.classList.contains("tb-off");

  // A copy of a toolbar node that cannot be clicked or focused and carries no ids.
  function still(node) {
    const c = node.cloneNode(true);
    c.removeAttribute("id");
    c.querySelectorAll("[id]").forEach((n) => n.removeAttribute("id"));
    c.querySelectorAll("button, input").forEach((n) => n.setAttribute("tabindex", "-1"));
    c.classList.remove("tb-off", "tb-dragging");
    return c;
  }

  function drawMini() {
    if (!mini || !mini.box.isConnected) return;
    const tb = current();
    const row = el("div", { class: "tb-mini-row" });
    const shown = [];
    const widths = [];
    const dividers = [...bar.querySelectorAll(".tb-div")];
    let nthDivider = 0;
    tb.layout.forEach((id, index) => {
      let node;
      let width;
      if (id === DIVIDER) {
        const real = dividers[nthDivider++];
        if (!shownNode(real)) return;
        node = el("span", { class: "mini-div" });
        width = 9;
      } else if (id === "address") {
        node = el("div", { class: "mini-addr" },
          ...SWITCHES.slice(0, 2).filter((sw) => shownNode(itemEl(sw.id))).map((sw) => still(itemEl(sw.id))));
        width = 150;
      } else {
        const real = itemEl(id);
        if (!shownNode(real)) return;
        node = still(real);
        width = real.getBoundingClientRect().width || 28;
      }
      const removable = id === DIVIDER || (!isFixed(id) && id !== "address");
      const entry = el("div", { class: `mini-entry${removable ? " removable" : ""}`, "data-index": String(index) }, node);
      if (removable) entry.append(el("span", { class: "mini-x", text: "×" }));
      row.append(entry);
      shown.push(index);
      widths.push(width);
    });
    const w = mini.box.clientWidth;
    row.style.transform = `scale(${w ? miniScale(w, widths) : 1})`;
    row.addEventListener("click", (e) => e.preventDefault(), true);
    row.addEventListener("pointerdown", (e) => {
      const entry = e.target.closest(".mini-entry");
      if (e.button !== 0 || !entry) return;
      e.preventDefault();
      const index = Number(entry.dataset.index);
      const removable = entry.classList.contains("removable");
      const r = entry.getBoundingClientRect();
      // The top-right 12 × 12 px corner (scaled with the miniature) takes the entry off.
      const corner = 12 * (r.width / entry.offsetWidth || 1);
      if (removable && e.clientX >= r.right - corner && e.clientY <= r.top + corner) {
        saveSliding(dropEntry(current(), index));
        return;
      }
      drag(e, entry, {
        area: () => mini.box.getBoundingClientRect(),
        margin: 20,
        removable,
        drop: (up, out) => {
          const cur = current();
          if (out) {
            saveSliding(dropEntry(cur, index));
            return null;
          }
          const others = [...row.children].filter((n) => n !== entry);
          const mids = others.map((n) => { const b = n.getBoundingClientRect(); return b.left + b.width / 2; });
          const order = others.map((n) => Number(n.dataset.index));
          order.splice(insertionIndex(mids, up.clientX), 0, index);
          saveSliding({ ...cur, layout: mergeShownOrder(cur.layout, shown, order) });
          return null;
        },
      });
    });
    mini.box.replaceChildren(row);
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

  // ---- dragging (the real toolbar while editing, the miniature, the quick-setup menu)

  const DRAG_START = 4;
  const EASE = "cubic-bezier(.2, .8, .2, 1)";
  const column = () => position === "left" || position === "right";
  const rectsOf = (nodes) => new Map(nodes.map((n) => [n, n.getBoundingClientRect()]));

  // Entries move from where they stood to their new places instead of jumping there.
  function slide(before) {
    for (const [node, r] of before) {
      if (!node.isConnected || !node.animate) continue;
      const now = node.getBoundingClientRect();
      const dx = r.left - now.left;
      const dy = r.top - now.top;
      if (dx || dy)
        node.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "none" }],
          { duration: 220, easing: EASE });
    }
  }

  // A press that becomes a drag once the pointer moved 4 px: a copy follows the pointer while
  // the entry's own place stays open. Leaving `area()` by more than `margin` takes a removable
  // entry out. `drop(e, out)` commits and returns the node the copy lands on (none: it fades).
  function drag(down, node, { area, margin, removable, drop }) {
    const start = { x: down.clientX, y: down.clientY };
    let ghost = null;
    let out = false;
    const move = (e) => {
      if (!ghost) {
        if (Math.abs(e.clientX - start.x) + Math.abs(e.clientY - start.y) < DRAG_START) return;
        const r = node.getBoundingClientRect();
        ghost = node.cloneNode(true);
        ghost.removeAttribute("id");
        ghost.querySelectorAll("[id]").forEach((n) => n.removeAttribute("id"));
        ghost.classList.add("tb-ghost");
        ghost.style.width = `${r.width}px`;
        ghost.style.height = `${r.height}px`;
        document.body.append(ghost);
        node.classList.add("tb-dragging");
      }
      ghost.style.left = `${e.clientX - 14}px`;
      ghost.style.top = `${e.clientY - 14}px`;
      const r = area();
      out = e.clientX < r.left - margin || e.clientX > r.right + margin ||
        e.clientY < r.top - margin || e.clientY > r.bottom + margin;
      ghost.classList.toggle("tb-out", out && removable);
    };
    const up = (e) => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      if (!ghost) return;
      node.classList.remove("tb-dragging");
      const target = drop(e, out && removable);
      const g = ghost;
      const to = target?.isConnected ? target.getBoundingClientRect() : null;
      if (!to || !g.animate) {
        g.animate?.([{ opacity: 0.85 }, { opacity: 0 }], { duration: 160, easing: EASE });
        setTimeout(() => g.remove(), 160);
        return;
      }
      const from = g.getBoundingClientRect();
      g.animate([{ transform: "none" }, { transform: `translate(${to.left - from.left}px, ${to.top - from.top}px)` }],
        { duration: 160, easing: EASE, fill: "forwards" }).onfinish = () => g.remove();
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  function layoutIndex(node, layout) {
    if (node.classList.contains("tb-div")) {
      const nth = [...bar.querySelectorAll(".tb-div")].indexOf(node);
      let seen = -1;
      return layout.findIndex((id) => id === DIVIDER && ++seen === nth);
    }
    return layout.indexOf(node.dataset.item);
  }

  const barEntries = () => [...bar.children].filter((k) => k.offsetParent !== null &&
    (k.classList.contains("tb-item") || k.classList.contains("tb-div")));

  // Where a drop at a point puts an entry on the real toolbar, as a layout index.
  function barSlot(e, skip, layout) {
    const others = barEntries().filter((k) => k !== skip);
    const mids = others.map((k) => {
      const r = k.getBoundingClientRect();
      return column() ? r.top + r.height / 2 : r.left + r.width / 2;
    });
    const at = insertionIndex(mids, column() ? e.clientY : e.clientX);
    return at < others.length ? layoutIndex(others[at], layout) : layout.length;
  }

  // Saves a change and lets the toolbar's entries slide to their new places.
  function saveSliding(next) {
    const before = rectsOf([...bar.children]);
    save(next);
    slide(before);
  }

  bar.addEventListener("pointerdown", (e) => {
    if (!editing || e.button !== 0) return;
    const node = e.target.closest(".tb-item, .tb-div");
    if (node && node.parentElement === bar) dragItem(e, node);
    else if (e.target === bar) dragBar(e);
  });

  function dragItem(down, node) {
    const id = node.dataset.item;
    drag(down, node, {
      area: () => bar.getBoundingClientRect(),
      margin: 36,
      removable: !isFixed(id) && id !== "address",
      drop: (e, out) => {
        const tb = current();
        const from = layoutIndex(node, tb.layout);
        if (from < 0) return null;
        if (out) {
          saveSliding(dropEntry(tb, from));
          return null;
        }
        const before = barSlot(e, node, tb.layout);
        if (before < 0) return node;
        const layout = moveEntry(tb.layout, from, before);
        saveSliding({ ...tb, layout });
        if (id) return node;
        // Dividers are rebuilt by the layout: land on the one now at the new place.
        const at = before > from ? before - 1 : before;
        const nth = layout.slice(0, at).filter((x) => x === DIVIDER).length;
        return bar.querySelectorAll(".tb-div")[nth] || null;
      },
    });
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

  // An entry of the quick-setup menu dropped on the toolbar: an item goes on at the drop
  // place, a divider too; an address-bar button within 30 px of the toolbar (or of the address
  // row at a side position) is switched on.
  function dragFromMenu(down, entry, id) {
    const near = (e, r, m) =>
      e.clientX >= r.left - m && e.clientX <= r.right + m && e.clientY >= r.top - m && e.clientY <= r.bottom + m;
    drag(down, entry, {
      area: () => bar.getBoundingClientRect(),
      margin: 0,
      removable: false,
      drop: (e) => {
        const tb = current();
        if (SWITCHES.some((sw) => sw.id === id)) {
          const strip = $("#addr-strip");
          const ok = near(e, bar.getBoundingClientRect(), 30) ||
            (column() && near(e, strip.getBoundingClientRect(), 30));
          if (!ok) return null;
          saveSliding({ ...tb, hidden: tb.hidden.filter((x) => x !== id) });
          return itemEl(id);
        }
        if (!near(e, bar.getBoundingClientRect(), 0)) return null;
        const before = barSlot(e, null, tb.layout);
        if (id === DIVIDER) {
          const layout = [...tb.layout];
          layout.splice(before, 0, DIVIDER);
          saveSliding({ ...tb, layout });
          return null;
        }
        const from = tb.layout.indexOf(id);
        const layout = from >= 0 ? moveEntry(tb.layout, from, before) : tb.layout;
        saveSliding({ ...tb, layout, hidden: tb.hidden.filter((x) => x !== id) });
        return itemEl(id);
      },
    });
  }

  function drawQuickMenu() {
    const tb = current();
    const entry = (id, name, on, click) => {
      const node = el("button", { type: "button", class: `tb-entry${on ? " on" : ""}`, onclick: click },
        el("span", { text: t(name) }), el("small", { text: on ? t("На панели") : "+" }));
      if (!on) node.addEventListener("pointerdown", (e) => { if (e.button === 0) dragFromMenu(e, node, id); });
      return node;
    };
    const items = [...ITEMS.filter((i) => !i.fixed), ...SWITCHES.slice(0, 2)];
    quickMenu.replaceChildren(
      el("h3", { text: t("Быстрая настройка панели инструментов") }),
      el("p", { class: "tb-hint", text: t("Включайте и выключайте кнопки в этом меню; положение панели выбирается ниже.") }),
      ...items.map((i) => {
        const on = !tb.hidden.includes(i.id);
        return entry(i.id, i.name, on, () => setHidden(i.id, on));
      }),
      entry(DIVIDER, "Разделитель", false, addDivider),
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
    hide: () => {
      listRoot = null;
      stopMini();
    },
    edit,
    get editing() { return editing; },
    get position() { return position; },
    set onQuick(fn) { h.onQuick = fn; },
    get hiddenServices() { return current().hiddenServices; },
    drawServices,
  };
}

const POSITION_NAMES = { top: "Сверху", bottom: "Снизу", left: "Слева", right: "Справа" };
