import test from "node:test";
import assert from "node:assert/strict";

import { badgeText, bellView, chipView, serviceIcon, MAX_LISTED } from "../../src/js/services/notif-rules.js";
import { drawNotifications } from "../../src/js/services/notifications-popup.js";

const t = (s, ...a) => s.replace(/\{(\d)\}/g, (_, n) => String(a[n]));
const signedIn = { infra: { configured: true }, profile: { signedIn: true } };

test("the bell shows only while signed in, with the count on its badge", () => {
  const cases = [
    { state: { ...signedIn, notifications: 100 }, hidden: false, badge: "99+", show: true, title: "Уведомления: 100 непрочитанных" },
    { state: { ...signedIn, notifications: 99 }, hidden: false, badge: "99", show: true, title: "Уведомления: 99 непрочитанных" },
    { state: { ...signedIn, notifications: 0 }, hidden: false, badge: "0", show: false, title: "Уведомления" },
    { state: { ...signedIn, notifications: null }, hidden: false, badge: "0", show: false, title: "Уведомления" },
    { state: { ...signedIn, notifications: -2 }, hidden: false, badge: "-2", show: false, title: "Уведомления" },
    { state: { infra: { configured: true }, profile: { signedIn: false }, notifications: 5 }, hidden: true, badge: "0", show: false, title: "Уведомления (войдите в инфраструктуру)" },
    { state: { infra: { configured: false }, profile: { signedIn: true }, notifications: 5 }, hidden: true, badge: "0", show: false, title: "Уведомления (войдите в инфраструктуру)" },
  ];
  for (const c of cases) {
    const v = bellView(c.state, t);
    assert.equal(v.hidden, c.hidden, JSON.stringify(c.state));
    assert.equal(v.badge, c.badge, JSON.stringify(c.state));
    assert.equal(v.showBadge, c.show, JSON.stringify(c.state));
    assert.equal(v.title, c.title, JSON.stringify(c.state));
  }
  assert.equal(badgeText(1000), "99+");
});

test("chip and icons", () => {
  assert.deepEqual(chipView(0), { hidden: true, text: "0" });
  assert.deepEqual(chipView(null), { hidden: true, text: "" });
  assert.deepEqual(chipView(undefined), { hidden: true, text: "" });
  assert.deepEqual(chipView(100), { hidden: false, text: "99+" });
  assert.equal(serviceIcon("organizer"), "mirelo_organizer.svg");
  assert.equal(serviceIcon(""), "mirelo_notification.svg");
  assert.equal(serviceIcon("toString"), "mirelo_notification.svg");
});

// A small stand-in for the popup's elements: enough for the card to build and be clicked.
class Node {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.className = "";
    this.dataset = {};
    this.listeners = {};
    this.textContent = "";
    this.classList = { add: (c) => { this.className += " " + c; }, remove() {}, contains: () => false };
  }
  append(...n) { this.children.push(...n); }
  appendChild(n) { this.children.push(n); }
  replaceChildren(...n) { this.children = n; }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  setAttribute() {}
}
const el = (tag, cls, text) => {
  const n = new Node(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  return n;
};

async function drawWith(answer) {
  const calls = [];
  const card = el("div", "card");
  const state = { closing: false, busy: false };
  let ready = 0;
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === "mirelo_notifications") {
      if (answer instanceof Error) throw answer.message;
      return answer;
    }
    return null;
  };
  await drawNotifications({ card, state, invoke, el, icon: () => el("svg"), t, msg: (s) => "~" + s,
    reportReady: () => { ready += 1; } });
  const list = card.children[1];
  return { card, list, calls, state, ready: () => ready };
}

test("the list shows the first 50 entries and opens one by its index", async () => {
  const items = Array.from({ length: 60 }, (_, i) => ({ id: "n" + i, title: "T" + i, url: "u", service: i === 0 ? "" : "mail" }));
  const { card, list, calls, ready } = await drawWith({ count: 100, items });
  assert.equal(list.children.length, MAX_LISTED);
  assert.equal(list.children[0].title, "~T0");
  assert.equal(list.children[0].children[0].children[0].src, "icons/mirelo_notification.svg");
  assert.equal(list.children[1].children[0].children[0].src, "icons/mirelo_mail.svg");
  const chip = card.children[0].children[1];
  assert.equal(chip.hidden, false);
  assert.equal(chip.textContent, "99+");
  assert.equal(ready(), 1);
  await list.children[49].listeners.click();
  assert.deepEqual(calls.slice(1), [["mirelo_notification_open", { index: 49 }], ["popup_close", undefined]]);
  assert.match(card.className, /closing/);
});

test("an empty list and a failure each show one row", async () => {
  const empty = await drawWith({ count: 0, items: [] });
  assert.equal(empty.list.children.length, 1);
  assert.equal(empty.list.children[0].textContent, "Отсутствуют непрочитанные уведомления");
  assert.equal(empty.card.children[0].children[1].hidden, true);
  const failed = await drawWith(new Error("Вход в инфраструктуру не выполнен"));
  assert.equal(failed.list.children.length, 1);
  assert.equal(failed.list.children[0].textContent, "~Вход в инфраструктуру не выполнен");
  assert.equal(failed.ready(), 1);
});
