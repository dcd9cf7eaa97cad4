import test from "node:test";
import assert from "node:assert/strict";

import { placePopup, clickAction, setupPopups } from "../../src/js/shell/popup-place.js";
import { initials, zoomPercent } from "../../src/js/shared/popup-cards.js";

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
    // The press began before the popup went: it is the press that closed it.
    { record: { kind: "", closedAt: 1000, closedKind: "appmenu", pressedAt: 990 }, kind: "appmenu", now: 1050, want: "ignore" },
    // Closed by its own item, then a new press on the button: opened at once.
    { record: { kind: "", closedAt: 1000, closedKind: "appmenu", pressedAt: 1040 }, kind: "appmenu", now: 1050, want: "open" },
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

// A button of the page: its rectangle, whether it is rendered, its classes.
function button(r, { rendered = true, parent = null } = {}) {
  const classes = new Set();
  return {
    offsetParent: rendered ? {} : null,
    parent,
    getBoundingClientRect: () => r,
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), has: (c) => classes.has(c) },
    contains(node) {
      for (let n = node; n; n = n.parent) if (n === this) return true;
      return false;
    },
  };
}

function popupPage({ tbPos = "top", openFails = false } = {}) {
  const listeners = {};
  globalThis.document = { addEventListener: (type, fn) => { listeners[type] = fn; } };
  globalThis.window = { innerWidth: 1400, innerHeight: 900 };
  const toolbar = button(rect(0, 40, 1400, 40));
  const nodes = {
    "#toolbar": toolbar,
    "#app": { dataset: { tbPos } },
    "#address-form": button(rect(200, 44, 600, 32), { parent: toolbar }),
  };
  const calls = [];
  let closed = null;
  let clock = 1000;
  const zarn = {
    popup: {
      open: async (...args) => {
        calls.push(["open", ...args]);
        if (openFails) throw "main window is gone";
      },
      close: async () => { calls.push(["close"]); },
      onClosed: (fn) => { closed = fn; },
    },
  };
  const page = setupPopups({ $: (sel) => nodes[sel] ?? null, zarn, now: () => clock });
  return {
    ...page, calls, toolbar, nodes,
    tick: (ms) => { clock += ms; },
    closed: () => closed(null),
    press: (target) => listeners.mousedown({ target }),
  };
}

test("the page's popup record follows opening, closing and the re-open guard", async () => {
  const p = popupPage();
  const menu = button(rect(1300, 44, 32, 32), { parent: p.toolbar });
  await p.openPopup("appmenu", menu);
  assert.deepEqual(p.calls, [["open", "appmenu", 958, 78, 380, 460, false]]);
  assert.equal(p.popup.kind, "appmenu");
  assert.ok(menu.classList.has("pressed"));

  p.press(menu); // the press on its own button does not close it here
  assert.equal(p.calls.length, 1);
  await p.openPopup("appmenu", menu); // the click on it does
  assert.deepEqual(p.calls[1], ["close"]);

  p.closed();
  assert.equal(p.popup.kind, "");
  assert.equal(p.popup.closedKind, "appmenu");
  assert.ok(!menu.classList.has("pressed"));
  p.tick(100);
  await p.openPopup("appmenu", menu); // the click whose press closed it through the focus
  assert.equal(p.calls.length, 2);
  p.tick(300);
  await p.openPopup("appmenu", menu);
  assert.equal(p.calls[2][0], "open");

  p.press({ parent: null }); // anywhere else on the page
  assert.deepEqual(p.calls[3], ["close"]);

  // The popup closes by its own item; the next press and click on the button open it again
  // at once, the library or a dialog having come and gone in between.
  p.closed();
  p.tick(50);
  p.press(menu);
  await p.openPopup("appmenu", menu);
  assert.equal(p.calls[4][0], "open");
});

test("anchors: a switched-off button, a bottom toolbar, a button outside the toolbar", async () => {
  const cases = [
    { name: "switched off: under the address bar", tbPos: "top", rendered: false, inToolbar: true,
      want: ["open", "profile", 506, 78, 300, 460, false] },
    { name: "bottom toolbar grows upwards", tbPos: "bottom", rendered: true, inToolbar: true,
      want: ["open", "profile", 1038, 42, 300, 460, true] },
    { name: "outside the toolbar the edge is the top", tbPos: "bottom", rendered: true, inToolbar: false,
      want: ["open", "profile", 1038, 78, 300, 460, false] },
  ];
  for (const c of cases) {
    const p = popupPage({ tbPos: c.tbPos });
    const b = button(rect(1300, 44, 32, 32), { rendered: c.rendered, parent: c.inToolbar ? p.toolbar : null });
    await p.openPopup("profile", b);
    assert.deepEqual(p.calls[0], c.want, c.name);
    const anchor = c.rendered ? b : p.nodes["#address-form"];
    assert.ok(anchor.classList.has("pressed"), c.name);
  }
});

test("an opening that fails leaves no popup on record", async () => {
  const p = popupPage({ openFails: true });
  const menu = button(rect(1300, 44, 32, 32), { parent: p.toolbar });
  await assert.rejects(p.openPopup("appmenu", menu));
  assert.equal(p.popup.kind, "");
  assert.ok(!menu.classList.has("pressed"));
  await assert.rejects(p.openPopup("appmenu", menu)); // opens again rather than closing nothing
  assert.deepEqual(p.calls.map((c) => c[0]), ["open", "open"]);
});

test("an opening that is not a click replaces the open popup and keeps it on record", async () => {
  const p = popupPage();
  const button = toolbarButton(p);
  await p.openPopup("translate", button);
  // Opened afresh, not closed, even within the re-open guard of a click.
  await p.openPopup("translate", button, { toggle: false });
  assert.deepEqual(p.calls.map((c) => c[0]), ["open", "open"]);
  // The replaced popup's close does not take the new one off the record...
  p.closed();
  assert.equal(p.popup.kind, "translate");
  assert.ok(button.classList.has("pressed"));
  // ...so a click on the button closes the card that is shown.
  await p.openPopup("translate", button);
  assert.deepEqual(p.calls[2], ["close"]);
  p.closed();
  assert.equal(p.popup.kind, "");
  assert.equal(p.popup.closedKind, "translate");
  assert.ok(!button.classList.has("pressed"));

  // The same holds when a popup of another kind is replaced.
  await p.openPopup("voice", button, { toggle: false });
  p.tick(400);
  await p.openPopup("translate", button, { toggle: false });
  p.closed();
  assert.equal(p.popup.kind, "translate");

  // With nothing on record no close is waited for: the next one takes the record off.
  const q = popupPage();
  await q.openPopup("translate", toolbarButton(q), { toggle: false });
  q.closed();
  assert.equal(q.popup.kind, "");
  // Nor is a click within the guard ignored when the opening is not a click.
  await q.openPopup("translate", toolbarButton(q), { toggle: false });
  assert.deepEqual(q.calls.map((c) => c[0]), ["open", "open"]);
});

function toolbarButton(p) {
  return button(rect(1300, 44, 32, 32), { parent: p.toolbar });
}
