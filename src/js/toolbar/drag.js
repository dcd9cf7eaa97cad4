// Dragging on the toolbar: the press that becomes a drag (shared by the real toolbar while it
// is edited, the miniature and the quick-setup menu), entries that slide to their new places,
// and the real toolbar's own drags: an entry to another place or off it, the bar to an edge.

import { DIVIDER, dropEntry, insertionIndex, isFixed, moveEntry, nearestEdge } from "./rules.js";

export const DRAG_START = 4;
const EASE = "cubic-bezier(.2, .8, .2, 1)";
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
export function drag(down, node, { area, margin, removable, drop }) {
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

// The real toolbar's drags while it is edited; gives the context `saveSliding` and `barSlot`.
export function barDragging(c) {
  const { h, bar } = c;
  const { $ } = h;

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
      return c.column() ? r.top + r.height / 2 : r.left + r.width / 2;
    });
    const at = insertionIndex(mids, c.column() ? e.clientY : e.clientX);
    return at < others.length ? layoutIndex(others[at], layout) : layout.length;
  }

  // Saves a change and lets the toolbar's entries slide to their new places.
  function saveSliding(next) {
    const before = rectsOf([...bar.children]);
    c.save(next);
    slide(before);
  }

  bar.addEventListener("pointerdown", (e) => {
    if (!c.editing || e.button !== 0) return;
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
        const tb = c.current();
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
      c.setPosition(nearestEdge(e.clientX, e.clientY, area));
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  return { saveSliding, barSlot };
}
