import { test } from "node:test";
import assert from "node:assert/strict";

import {
  DEFAULT_LAYOUT,
  dividerSlot,
  insertionIndex,
  mergeShownOrder,
  miniScale,
  dropEntry,
  moveEntry,
  nearestEdge,
  normalizeLayout,
  normalizePosition,
  readToolbar,
  tidyDividers,
  togglePin,
} from "../../src/js/toolbar/toolbar.js";

const ALL = DEFAULT_LAYOUT.filter((id) => id !== "|");

test("layout normalisation", async (t) => {
  const cases = [
    ["missing list gives the default", undefined, DEFAULT_LAYOUT],
    ["empty list gives the default", [], DEFAULT_LAYOUT],
    ["not a list gives the default", "back,forward", DEFAULT_LAYOUT],
    [
      "unknown ids, repeats, double and trailing dividers",
      ["|", "settings", "bogus", "back", "back", "|", "|", "address", "|"],
      // missing items come back after their nearest default neighbour that is present
      ["settings", "back", "forward", "reload", "home", "|", "address", "notif", "services",
        "profile", "zarn", "studio", "history", "downloads"],
    ],
    [
      "an older layout without studio gets it right after zarn",
      DEFAULT_LAYOUT.filter((id) => id !== "studio"),
      DEFAULT_LAYOUT,
    ],
    [
      "a missing first item goes to the front",
      DEFAULT_LAYOUT.filter((id) => id !== "back"),
      DEFAULT_LAYOUT,
    ],
    [
      "user order is kept; new items follow their default neighbour",
      ["settings", "|", "address", "back"],
      ["settings", "|", "address", "notif", "services", "profile", "zarn", "studio", "history",
        "downloads", "back", "forward", "reload", "home"],
    ],
    ["only dividers", ["|", "|"], ALL],
  ];
  for (const [name, input, want] of cases)
    await t.test(name, () => assert.deepEqual(normalizeLayout(input), want));
});

test("every normalised layout holds each item once and no stray divider", () => {
  const inputs = [["|", "|", "zarn", "|"], ["history", "|", "history", "|", "|"], ["x", "y"]];
  for (const input of inputs) {
    const out = normalizeLayout(input);
    assert.deepEqual([...out.filter((i) => i !== "|")].sort(), [...ALL].sort());
    assert.notEqual(out[0], "|");
    assert.notEqual(out[out.length - 1], "|");
    out.forEach((id, i) => assert.ok(!(id === "|" && out[i + 1] === "|")));
  }
});

test("toolbar position", async (t) => {
  for (const [input, want] of [
    ["top", "top"], ["bottom", "bottom"], ["left", "left"], ["right", "right"],
    ["", "top"], ["middle", "top"], [undefined, "top"], ["Left", "top"],
  ])
    await t.test(String(input), () => assert.equal(normalizePosition(input), want));
  assert.equal(readToolbar({ toolbar: { position: "middle" } }).position, "top");
  assert.equal(readToolbar(null).position, "top");
});

// B shown button, b hidden button, | divider
const parse = (s) => [...s].map((c) => ({ divider: c === "|", shown: c === "B" }));
const render = (s) => {
  const shown = tidyDividers(parse(s));
  return [...s].map((c, i) => (c === "|" ? (shown[i] ? "|" : "") : c === "B" ? "B" : "")).join("");
};

test("divider tidying", async (t) => {
  const cases = [
    ["B|B", "B|B"],
    ["|B", "B"],
    ["B|", "B"],
    ["B|bb|B", "B|B"], // every button between two dividers switched off hides one of them
    ["b|B", "B"],
    ["B|b", "B"],
    ["BB|B|BB", "BB|B|BB"],
    ["B||B", "B|B"],
    ["bbb", ""],
    ["B|b|b|B", "B|B"],
  ];
  for (const [input, want] of cases) await t.test(input, () => assert.equal(render(input), want));
});

test("place of a new divider", async (t) => {
  const cases = [
    [["a", "b", "c"], 2], // in front of the last item
    [["a", "b", "|", "c"], 1],
    [["a", "|", "b"], -1],
    [["a"], -1],
    [[], -1],
  ];
  for (const [layout, want] of cases)
    await t.test(layout.join(" "), () => assert.equal(dividerSlot(layout), want));
});

test("pinning keeps the configuration's order", () => {
  const services = [{ id: "dashboard" }, { id: "mail" }, { id: "calendar" }];
  assert.deepEqual(togglePin(services, ["calendar"], "dashboard"), ["dashboard", "calendar"]);
  assert.deepEqual(togglePin(services, ["dashboard", "mail"], "dashboard"), ["mail"]);
  assert.deepEqual(togglePin(services, ["gone"], "mail"), ["mail"]);
});

test("dragging commits", async (t) => {
  const L = ["a", "b", "|", "c"];
  await t.test("move forward", () => assert.deepEqual(moveEntry(L, 0, 3), ["b", "|", "a", "c"]));
  await t.test("move to the end", () => assert.deepEqual(moveEntry(L, 1, 4), ["a", "|", "c", "b"]));
  await t.test("move back", () => assert.deepEqual(moveEntry(L, 3, 0), ["c", "a", "b", "|"]));
  const tb = { position: "top", layout: ["back", "|", "address", "settings"], hidden: [], hiddenServices: [] };
  await t.test("a divider dragged out leaves the order", () =>
    assert.deepEqual(dropEntry(tb, 1).layout, ["back", "address", "settings"]));
  await t.test("an item dragged out is switched off", () =>
    assert.deepEqual(dropEntry(tb, 0), { ...tb, hidden: ["back"] }));
  for (const fixed of [2, 3])
    await t.test(`fixed ${tb.layout[fixed]} stays`, () => assert.deepEqual(dropEntry(tb, fixed), tb));
});

test("nearest edge for the whole toolbar", async (t) => {
  const area = { left: 0, top: 40, width: 1000, height: 600 };
  for (const [x, y, want] of [[500, 60, "top"], [500, 620, "bottom"], [20, 300, "left"], [980, 300, "right"]])
    await t.test(want, () => assert.equal(nearestEdge(x, y, area), want));
});

test("miniature scale", async (t) => {
  const cases = [
    ["room for everything stays at full size", 418, [100, 100], 1],
    ["a narrow miniature shrinks", 218, [196, 196], 0.5],
    ["between the bounds", 318, [196, 196], 300 / 400],
    ["never below one half", 100, [400, 400], 0.5],
    ["an address field of 150 px and two buttons", 200, [150, 28, 28], 182 / 218],
    ["nothing shown", 300, [], 1],
  ];
  for (const [name, width, widths, want] of cases)
    await t.test(name, () => assert.ok(Math.abs(miniScale(width, widths) - want) < 1e-9, String(miniScale(width, widths))));
});

test("miniature order applied to the whole layout", async (t) => {
  // "x" and "y" are entries the miniature leaves out (hidden items, services without a configuration)
  const L = ["x", "a", "b", "y", "|", "c"];
  const shown = [1, 2, 4, 5];
  const cases = [
    ["unchanged", [1, 2, 4, 5], L],
    ["a left-out entry travels with the one it followed", [1, 4, 5, 2], ["x", "a", "|", "c", "b", "y"]],
    ["one in front stays in front", [5, 1, 2, 4], ["x", "c", "a", "b", "y", "|"]],
    ["a removed divider leaves the order", [1, 2, 5], ["x", "a", "b", "y", "c"]],
  ];
  for (const [name, order, want] of cases)
    await t.test(name, () => assert.deepEqual(mergeShownOrder(L, shown, order), want));
});

test("insertion place of a dragged entry", async (t) => {
  const mids = [10, 40, 70];
  const cases = [[0, 0], [10, 1], [25, 1], [69, 2], [70, 3], [500, 3]];
  for (const [pointer, want] of cases)
    await t.test(String(pointer), () => assert.equal(insertionIndex(mids, pointer), want));
  await t.test("no others", () => assert.equal(insertionIndex([], 5), 0));
});
