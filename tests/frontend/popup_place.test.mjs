import test from "node:test";
import assert from "node:assert/strict";

import { placePopup, clickAction } from "../../src/js/popup-place.js";
import { initials, zoomPercent } from "../../src/js/popup-cards.js";

const rect = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height, width, height });

test("popups open beside their button for each toolbar edge", () => {
  const cases = [
    { name: "below, right edges aligned", kind: "appmenu", r: rect(1300, 44, 32, 32), edge: "top",
      want: { x: 958, y: 78, width: 380, height: 460, up: false } },
    { name: "below, kept inside the left edge", kind: "profile", r: rect(10, 44, 32, 32), edge: "top",
      want: { x: 4, y: 78, width: 300, height: 460, up: false } },
    { name: "below, kept inside the right edge", kind: "translate", r: rect(1390, 44, 32, 32), edge: "top",
      want: { x: 978, y: 78, width: 420, height: 360, up: false } },
    { name: "bottom toolbar grows upwards", kind: "voice", r: rect(600, 850, 32, 32), edge: "bottom",
      want: { x: 238, y: 848, width: 400, height: 460, up: true } },
    { name: "left toolbar opens to the right", kind: "notifications", r: rect(4, 300, 32, 32), edge: "left",
      want: { x: 42, y: 300, width: 380, height: 460, up: false } },
    { name: "left toolbar stays 4 px above the bottom", kind: "notifications", r: rect(4, 700, 32, 32), edge: "left",
      want: { x: 42, y: 436, width: 380, height: 460, up: false } },
    { name: "right toolbar opens to the left", kind: "password", r: rect(1360, 100, 32, 32), edge: "right",
      want: { x: 994, y: 100, width: 360, height: 460, up: false } },
    { name: "narrow window", kind: "translate", r: rect(100, 44, 32, 32), edge: "top", innerWidth: 300,
      want: { x: 4, y: 78, width: 292, height: 360, up: false } },
  ];
  for (const c of cases) {
    const got = placePopup(c.kind, c.r, c.edge, c.innerWidth ?? 1400, c.innerHeight ?? 900);
    assert.deepEqual(got, { kind: c.kind, ...c.want }, c.name);
  }
});

test("a second click closes, the click that closed it does not reopen", () => {
  const cases = [
    { record: { kind: "appmenu", closedAt: 0, closedKind: "" }, kind: "appmenu", now: 5000, want: "close" },
    { record: { kind: "", closedAt: 1000, closedKind: "appmenu" }, kind: "appmenu", now: 1299, want: "ignore" },
    { record: { kind: "", closedAt: 1000, closedKind: "appmenu" }, kind: "appmenu", now: 1300, want: "open" },
    { record: { kind: "", closedAt: 1000, closedKind: "appmenu" }, kind: "profile", now: 1100, want: "open" },
    { record: { kind: "profile", closedAt: 0, closedKind: "" }, kind: "appmenu", now: 10, want: "open" },
  ];
  for (const c of cases) assert.equal(clickAction(c.record, c.kind, c.now), c.want, JSON.stringify(c));
});

test("profile initials and the zoom value", () => {
  const cases = [
    ["Test User", "t@example.org", "TU"],
    ["", "anna.petrova@example.org", "AP"],
    [null, null, "?"],
    ["  ", "", "?"],
    ["иван", "", "И"],
    ["Ünal  Öz  Third", "", "ÜÖ"],
  ];
  for (const [name, email, want] of cases) assert.equal(initials(name, email), want, `${name} / ${email}`);
  assert.equal(zoomPercent(1), "100 %");
  assert.equal(zoomPercent(1.1), "110 %");
  assert.equal(zoomPercent(0.25), "25 %");
});
