// The appearance pane's toolbar part: the live miniature of the toolbar, the list of its items
// in order (each switched on or off, dragged or moved with Alt+arrows), the edge it sits at and
// the actions under the list.

import { DRAG_START, drag } from "./drag.js";
import {
  DIVIDER,
  ITEMS,
  POSITIONS,
  POSITION_NAMES,
  SWITCHES,
  dropEntry,
  insertionIndex,
  isFixed,
  mergeShownOrder,
  miniScale,
  moveEntry,
} from "./rules.js";

// Gives the context `drawList`, `stopMini` and `switchRow`.
export function settingsList(c) {
  const { h, bar } = c;
  const { $, el, t } = h;

  function switchRow(s, tb) {
    const box = el("input", { type: "checkbox", onchange: (e) => c.setHidden(s.id, !e.target.checked) });
    box.checked = !tb.hidden.includes(s.id);
    return el("label", { class: "tb-sub" }, box, t(s.name));
  }

  function drawList(root) {
    c.listRoot = root;
    const tb = c.current();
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
        if (e.key === "ArrowUp") c.move(index, -1);
        else if (e.key === "ArrowDown") c.move(index, 1);
        else return;
        e.preventDefault();
        root.querySelectorAll(".tb-row")[index + (e.key === "ArrowUp" ? -1 : 1)]?.focus();
      };
      if (id === DIVIDER) {
        rows.append(el("div", { class: "tb-row divider", tabindex: "0", onkeydown: keys },
          el("span", { class: "tb-name", text: t("Разделитель") }),
          el("button", { class: "icon-btn small", type: "button", text: "×", onclick: () => c.removeAt(index) })));
        return;
      }
      const item = ITEMS.find((i) => i.id === id);
      const sw = el("input", { type: "checkbox", disabled: item.fixed, onchange: (e) => c.setHidden(id, !e.target.checked) });
      sw.checked = item.fixed || !tb.hidden.includes(id);
      const extra = [];
      if (id === "address")
        for (const s of SWITCHES.slice(0, 2)) extra.push(switchRow(s, tb));
      if (id === "services") {
        const list = h.services();
        if (!list.length) extra.push(el("small", { text: t("Список появится, когда будет подключён конфиг инфраструктуры") }));
        for (const svc of list) {
          const box = el("input", { type: "checkbox", onchange: (e) => {
            const cur = c.current();
            const hs = cur.hiddenServices.filter((x) => x !== svc.id);
            if (!e.target.checked) hs.push(svc.id);
            c.save({ ...cur, hiddenServices: hs });
          } });
          box.checked = !tb.hiddenServices.includes(svc.id);
          extra.push(el("label", { class: "tb-sub" }, box, svc.title));
        }
      }
      const pic = c.itemEl(id)?.querySelector("svg, img, .avatar");
      rows.append(el("div", { class: "tb-row", tabindex: "0", onkeydown: keys },
        el("span", { class: "tb-pic" }, pic ? pic.cloneNode(true) : null),
        el("span", { class: "tb-name", text: t(item.name) }),
        el("small", { text: item.fixed ? t("Всегда на панели") : item.note ? t(item.note) : "" }),
        sw,
        // The row's own switches go on a line of their own under it and wrap there.
        extra.length ? el("div", { class: "tb-extra" }, ...extra) : null));
    });
    root.append(
      rows,
      switchRow(SWITCHES[2], tb),
      el("div", { class: "tb-positions" },
        ...POSITIONS.map((p) => el("button", { type: "button", class: `btn${tb.position === p ? " sel" : ""}`,
          text: t(POSITION_NAMES[p]), onclick: () => c.setPosition(p) }))),
      el("div", { class: "tb-actions" },
        el("button", { type: "button", class: "btn", text: t("Добавить разделитель"), onclick: c.addDivider }),
        el("button", { type: "button", class: "btn", text: t("Как было"), onclick: c.reset }),
        el("button", { type: "button", class: "btn", text: t("Быстрая настройка на самой панели"), onclick: () => {
          h.onQuick?.();
          c.edit(true);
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
      const tb = c.current();
      c.saveSliding({ ...tb, layout: moveEntry(tb.layout, index, target > index ? target + 1 : target) });
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  // ---- the live miniature above the list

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

  // A copy of a toolbar node that cannot be clicked or focused and carries no ids; each id
  // becomes "data-mini-of", by which the copy keeps the look the styles give the original.
  function still(node) {
    const copy = node.cloneNode(true);
    for (const n of [copy, ...copy.querySelectorAll("[id]")]) {
      if (!n.id) continue;
      n.dataset.miniOf = n.id;
      n.removeAttribute("id");
    }
    copy.querySelectorAll("button, input").forEach((n) => n.setAttribute("tabindex", "-1"));
    copy.classList.remove("tb-off", "tb-dragging");
    return copy;
  }

  function drawMini() {
    if (!mini || !mini.box.isConnected) return;
    const tb = c.current();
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
          ...SWITCHES.slice(0, 2).filter((sw) => shownNode(c.itemEl(sw.id))).map((sw) => still(c.itemEl(sw.id))));
        width = 150;
      } else {
        const real = c.itemEl(id);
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
        c.saveSliding(dropEntry(c.current(), index));
        return;
      }
      drag(e, entry, {
        area: () => mini.box.getBoundingClientRect(),
        margin: 20,
        removable,
        drop: (up, out) => {
          const cur = c.current();
          if (out) {
            c.saveSliding(dropEntry(cur, index));
            return null;
          }
          const others = [...row.children].filter((n) => n !== entry);
          const mids = others.map((n) => { const b = n.getBoundingClientRect(); return b.left + b.width / 2; });
          const order = others.map((n) => Number(n.dataset.index));
          order.splice(insertionIndex(mids, up.clientX), 0, index);
          c.saveSliding({ ...cur, layout: mergeShownOrder(cur.layout, shown, order) });
          return null;
        },
      });
    });
    mini.box.replaceChildren(row);
  }

  return { drawList, stopMini, switchRow };
}
