// The quick setup on the toolbar itself: while it is on, clicks on the toolbar do nothing but
// drag, a menu beside it switches buttons on and off, and its entries can be dragged onto the
// toolbar. Escape or "Готово" ends it.

import { drag } from "./drag.js";
import { DIVIDER, ITEMS, POSITIONS, POSITION_NAMES, SWITCHES, moveEntry } from "./rules.js";

// Gives the context `edit` and `drawQuickMenu`.
export function quickSetup(c) {
  const { h, bar } = c;
  const { $, el, t } = h;

  function swallow(e) {
    if (!c.editing) return;
    if (e.target.closest?.("#toolbar, #addr-strip")) {
      e.preventDefault();
      e.stopPropagation();
      // The × on a button takes the button off the toolbar.
      const x = e.type === "click" ? e.target.closest(".tb-x") : null;
      if (x) c.setHidden(x.parentElement.dataset.item, true);
    }
  }

  // While editing, every button that may leave the toolbar carries an ×.
  function markRemovable(on) {
    bar.querySelectorAll(":scope > .tb-x-host").forEach((item) => {
      item.classList.remove("tb-x-host");
      item.querySelector(":scope > .tb-x")?.remove();
    });
    if (!on) return;
    for (const item of ITEMS.filter((i) => !i.fixed)) {
      const node = c.itemEl(item.id);
      if (!node || node.parentElement !== bar) continue;
      node.classList.add("tb-x-host");
      node.append(el("span", { class: "tb-x", "aria-hidden": "true", text: "×" }));
    }
  }
  function onKey(e) {
    if (c.editing && e.key === "Escape") {
      e.preventDefault();
      edit(false);
    }
  }
  document.addEventListener("click", swallow, true);
  document.addEventListener("submit", swallow, true);
  document.addEventListener("keydown", onKey, true);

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
        const tb = c.current();
        if (SWITCHES.some((sw) => sw.id === id)) {
          const strip = $("#addr-strip");
          const ok = near(e, bar.getBoundingClientRect(), 30) ||
            (c.column() && near(e, strip.getBoundingClientRect(), 30));
          if (!ok) return null;
          c.saveSliding({ ...tb, hidden: tb.hidden.filter((x) => x !== id) });
          return c.itemEl(id);
        }
        if (!near(e, bar.getBoundingClientRect(), 0)) return null;
        const before = c.barSlot(e, null, tb.layout);
        if (id === DIVIDER) {
          const layout = [...tb.layout];
          layout.splice(before, 0, DIVIDER);
          c.saveSliding({ ...tb, layout });
          return null;
        }
        const from = tb.layout.indexOf(id);
        const layout = from >= 0 ? moveEntry(tb.layout, from, before) : tb.layout;
        c.saveSliding({ ...tb, layout, hidden: tb.hidden.filter((x) => x !== id) });
        return c.itemEl(id);
      },
    });
  }

  function drawQuickMenu() {
    const tb = c.current();
    const entry = (id, name, on, click) => {
      const node = el("button", { type: "button", class: `tb-entry${on ? " on" : ""}`, onclick: click },
        el("span", { text: t(name) }), el("small", { text: on ? t("На панели") : "+" }));
      if (!on) node.addEventListener("pointerdown", (e) => { if (e.button === 0) dragFromMenu(e, node, id); });
      return node;
    };
    const items = [...ITEMS.filter((i) => !i.fixed), ...SWITCHES.slice(0, 2)];
    c.quickMenu.replaceChildren(
      el("h3", { text: t("Быстрая настройка панели инструментов") }),
      el("p", { class: "tb-hint", text: t("Включайте и выключайте кнопки в этом меню; положение панели выбирается ниже.") }),
      ...items.map((i) => {
        const on = !tb.hidden.includes(i.id);
        return entry(i.id, i.name, on, () => c.setHidden(i.id, on));
      }),
      entry(DIVIDER, "Разделитель", false, c.addDivider),
      el("div", { class: "tb-positions" }, ...POSITIONS.map((p) =>
        el("button", { type: "button", class: `btn${tb.position === p ? " sel" : ""}`, text: t(POSITION_NAMES[p]), onclick: () => c.setPosition(p) }))),
      c.switchRow(SWITCHES[2], tb),
      el("div", { class: "tb-actions" },
        el("button", { type: "button", class: "btn", text: t("Как было"), onclick: c.reset }),
        el("button", { type: "button", class: "btn primary", text: t("Готово"), onclick: () => edit(false) })),
    );
  }

  function edit(on) {
    if (on === c.editing) return;
    c.editing = on;
    document.body.classList.toggle("tb-editing", on);
    h.coverView("tb-edit", on);
    markRemovable(on);
    if (on) {
      c.quickMenu = el("aside", { id: "tb-quick" });
      document.body.append(c.quickMenu);
      drawQuickMenu();
    } else {
      c.quickMenu?.remove();
      c.quickMenu = null;
    }
  }

  return { edit, drawQuickMenu };
}
