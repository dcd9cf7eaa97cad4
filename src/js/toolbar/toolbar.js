// The user's toolbar: order, dividers, switched-off items, the edge it sits at, the quick
// setup on the toolbar itself, the settings list, and the pinned infrastructure services.
// The rules live in rules.js; each part of the page component has a module of its own,
// and all of them share one context `c`, made here.

import { barDragging } from "./drag.js";
import { settingsList } from "./list.js";
import { quickSetup } from "./quick.js";
import {
  DEFAULT_LAYOUT,
  DIVIDER,
  ITEMS,
  SWITCHES,
  dividerSlot,
  isFixed,
  normalizeLayout,
  normalizePosition,
  readToolbar,
  tidyDividers,
} from "./rules.js";
import { pinnedServices } from "./services.js";

export * from "./rules.js";

export function setupToolbar(h) {
  const { $, el, zarn } = h;
  const bar = $("#toolbar");
  const app = $("#app");
  let saveTimer = 0;
  const c = {
    h,
    bar,
    position: "top",
    editing: false,
    quickMenu: null,
    listRoot: null,
    itemEl: (id) => $(ITEMS.find((i) => i.id === id)?.el || SWITCHES.find((s) => s.id === id)?.el),
    current: () => readToolbar(h.getSettings()),
    column: () => c.position === "left" || c.position === "right",
  };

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

  c.apply = function apply() {
    const tb = c.current();
    const moved = tb.position !== c.position;
    c.position = tb.position;
    app.dataset.tbPos = c.position;
    const side = c.column();
    bar.querySelectorAll(".tb-div").forEach((d) => d.remove());
    const placed = new Set();
    for (const id of tb.layout) {
      if (id === DIVIDER) {
        bar.append(el("span", { class: "tb-div" }));
        continue;
      }
      const node = c.itemEl(id);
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
      if (!item.fixed) c.itemEl(item.id)?.classList.toggle("tb-off", tb.hidden.includes(item.id));
    for (const sw of SWITCHES) c.itemEl(sw.id)?.classList.toggle("tb-off", tb.hidden.includes(sw.id));
    tidy();
    c.drawServices();
    if (moved) requestAnimationFrame(() => h.onLayout?.());
  };

  // Buttons the app shows and hides re-tidy the dividers.
  new MutationObserver(() => tidy()).observe(bar, {
    subtree: true,
    attributes: true,
    attributeFilter: ["hidden"],
  });

  c.save = function save(next) {
    const tb = { ...next, layout: normalizeLayout(next.layout) };
    h.setSettings({ ...h.getSettings(), toolbar: tb });
    c.apply();
    if (c.listRoot) c.drawList(c.listRoot);
    if (c.quickMenu) c.drawQuickMenu();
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
  };

  c.setHidden = function setHidden(id, off) {
    const tb = c.current();
    if (isFixed(id)) return;
    const hidden = tb.hidden.filter((x) => x !== id);
    if (off) hidden.push(id);
    c.save({ ...tb, hidden });
  };

  c.move = function move(index, delta) {
    const tb = c.current();
    const to = index + delta;
    if (to < 0 || to >= tb.layout.length) return;
    const layout = [...tb.layout];
    [layout[index], layout[to]] = [layout[to], layout[index]];
    c.save({ ...tb, layout });
  };

  c.addDivider = function addDivider() {
    const tb = c.current();
    const at = dividerSlot(tb.layout);
    if (at < 0) return;
    const layout = [...tb.layout];
    layout.splice(at, 0, DIVIDER);
    c.save({ ...tb, layout });
  };

  c.removeAt = function removeAt(index) {
    const tb = c.current();
    const layout = [...tb.layout];
    const [id] = layout.splice(index, 1);
    if (id === DIVIDER) c.save({ ...tb, layout });
  };

  c.reset = function reset() {
    c.save({ position: "top", layout: [...DEFAULT_LAYOUT], hidden: [], hiddenServices: [] });
  };

  c.setPosition = function setPosition(p) {
    c.save({ ...c.current(), position: normalizePosition(p) });
  };

  Object.assign(c, barDragging(c), settingsList(c), quickSetup(c), pinnedServices(c));

  return {
    apply: c.apply,
    draw: c.drawList,
    hide: () => {
      c.listRoot = null;
      c.stopMini();
    },
    edit: c.edit,
    get editing() { return c.editing; },
    get position() { return c.position; },
    set onQuick(fn) { h.onQuick = fn; },
    get hiddenServices() { return c.current().hiddenServices; },
    drawServices: c.drawServices,
  };
}
