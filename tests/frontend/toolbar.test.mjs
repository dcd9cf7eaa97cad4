import { test } from "node:test";
import assert from "node:assert/strict";

import {
  DEFAULT_LAYOUT,
  dividerSlot,
  normalizeLayout,
  normalizePosition,
  readToolbar,
  tidyDividers,
  togglePin,
} from "../../src/js/toolbar.js";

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
