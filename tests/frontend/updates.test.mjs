import test from "node:test";
import assert from "node:assert/strict";

import { CHECK_SHOWN_MS, progressInfo, setupUpdates } from "../../src/js/settings/updates.js";

const fmt = (s, ...a) => s.replace(/\{(\d)\}/g, (_, n) => String(a[n]));

function fakeElement() {
  const handlers = {};
  return {
    textContent: "", hidden: false, disabled: false, checked: false, dataset: {}, style: {},
    addEventListener: (e, fn) => { handlers[e] = fn; },
    click: () => handlers.click && handlers.click(),
  };
}

function harness({ check, install, confirm = async () => true, pause = async () => {} }) {
  const els = { version: fakeElement(), status: fakeElement(), bar: fakeElement(), barFill: fakeElement(),
    check: fakeElement(), install: fakeElement(), auto: fakeElement() };
  els.bar.hidden = true;
  els.install.hidden = true;
  const calls = { check: 0, install: 0, confirm: [], toasts: [] };
  const listeners = {};
  const zarn = {
    updates: {
      check: async () => { calls.check++; return check(); },
      install: async () => { calls.install++; return install(); },
      onAvailable: (fn) => { listeners.available = fn; },
      onProgress: (fn) => { listeners.progress = fn; },
    },
    ui: { confirm: async (text) => { calls.confirm.push(text); return confirm(text); } },
  };
  const u = setupUpdates(els, { zarn, t: fmt, msg: (e) => String(e), toast: (x) => calls.toasts.push(x), currentVersion: () => "0.4.0", pause });
  return { u, els, calls, listeners };
}

const offer = { configured: true, current: "0.4.0", available: true, version: "0.5.0", notes: "Faster", date: null };

test("progress text, bar and toast steps", () => {
  const cases = [
    [0, 1000, "Загружаем обновление: {0}%", "0", 0, 0],
    [155, 1000, "Загружаем обновление: {0}%", "16", 0.155, 1],
    [1200, 1000, "Загружаем обновление: {0}%", "100", 1, 12],
    [1572864, null, "Загружаем обновление: {0} МБ", "1,5", null, 0],
    [11 * 1048576, 0, "Загружаем обновление: {0} МБ", "11,0", null, 2],
  ];
  for (const [received, total, text, value, fraction, step] of cases)
    assert.deepEqual(progressInfo(received, total), { text, value, fraction, step }, `${received}/${total}`);
});

test("the pane checks once per page load, the button always", async () => {
  const h = harness({ check: async () => ({ configured: true, current: "0.4.0", available: false }) });
  h.u.onDialogOpen({ autoUpdate: false });
  assert.equal(h.els.auto.checked, false);
  assert.equal(h.calls.check, 0);
  await h.u.openUpdates();
  await h.u.openUpdates();
  assert.equal(h.calls.check, 1);
  assert.equal(h.els.status.dataset.state, "ok");
  await h.u.checkUpdates();
  assert.equal(h.calls.check, 2);
});

test("status shapes", async () => {
  const cases = [
    [{ configured: false, current: "0.4.0" }, "Сервер обновлений не настроен", "idle", true],
    [offer, "Доступна версия 0.5.0. Faster", "available", false],
    [{ ...offer, notes: "" }, "Доступна версия 0.5.0", "available", false],
  ];
  for (const [status, text, state, installHidden] of cases) {
    const h = harness({ check: async () => status });
    await h.u.checkUpdates();
    assert.equal(h.els.status.textContent, text);
    assert.equal(h.els.status.dataset.state, state);
    assert.equal(h.els.install.hidden, installHidden);
    assert.equal(h.els.version.textContent, "Версия 0.4.0");
  }
  const failing = harness({ check: async () => { throw "offline"; } });
  await failing.u.checkUpdates();
  assert.equal(failing.els.status.textContent, "Не удалось проверить обновления: offline");
  assert.equal(failing.els.check.disabled, false);
});

test("an announcement prompts, installs and shows a failure", async () => {
  const h = harness({ check: async () => offer, install: async () => { throw "bad signature"; } });
  await h.listeners.available(offer);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(h.calls.confirm, ["Вышла новая версия Velok App 0.5.0 (сейчас 0.4.0). Установить и перезапустить?\n\nFaster"]);
  assert.equal(h.calls.install, 1);
  assert.equal(h.els.status.textContent, "Не удалось установить обновление: bad signature");
  assert.equal(h.els.bar.hidden, true);
  assert.deepEqual(h.calls.toasts, ["Загружаем обновление…", "Не удалось установить обновление: bad signature"]);
  // The offer stays: the button installs it again after asking.
  await h.u.openUpdates();
  assert.equal(h.calls.check, 0);
  await h.u.installUpdate(false);
  assert.equal(h.calls.confirm[1], "Установить Velok App 0.5.0 и перезапустить приложение?\n\nFaster");
  assert.equal(h.calls.install, 2);
});

test("a running installation blocks a second one and toasts per step", async () => {
  let finish;
  const h = harness({ check: async () => offer, install: () => new Promise((r) => { finish = r; }) });
  await h.u.checkUpdates();
  const running = h.u.installUpdate(true);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(h.els.check.disabled, true);
  assert.equal(h.els.install.disabled, true);
  await h.u.installUpdate(true);
  assert.equal(h.calls.install, 1);
  for (const received of [0, 50, 100, 150, 1000]) h.listeners.progress({ received, total: 1000 });
  assert.deepEqual(h.calls.toasts, ["Загружаем обновление…", "Загружаем обновление: 0%", "Загружаем обновление: 10%",
    "Загружаем обновление: 100%"]);
  assert.equal(h.els.barFill.style.width, "100%");
  finish();
  await running;
  assert.equal(h.els.install.disabled, false);
});

test("a declined prompt changes nothing", async () => {
  const h = harness({ check: async () => offer, install: async () => {}, confirm: async () => false });
  await h.u.checkUpdates();
  await h.u.installUpdate(false);
  assert.equal(h.calls.install, 0);
  assert.equal(h.els.status.dataset.state, "available");
});

test("a check shows that it runs until its result, however soon the answer comes", async () => {
  const failed = "Сервер обновлений u недоступен";
  const cases = [
    ["an answer at once", async () => ({ configured: true, current: "0.4.0", available: false }), "ok", "У вас последняя версия"],
    ["a failure at once", async () => { throw failed; }, "error", "Не удалось проверить обновления: " + failed],
  ];
  for (const [name, check, state, text] of cases) {
    let release;
    const paused = [];
    const h = harness({ check, pause: (ms) => { paused.push(ms); return new Promise((r) => { release = r; }); } });
    // The same result as the check before: only the checking line in between shows the new check.
    const before = h.u.checkUpdates();
    release();
    await before;
    assert.equal(h.els.status.textContent, text, name);
    const running = h.u.checkUpdates();
    await new Promise((r) => setImmediate(r));
    assert.equal(h.calls.check, 2, name);
    assert.equal(h.els.status.dataset.state, "busy", name);
    assert.equal(h.els.status.textContent, "Проверяем обновления…", name);
    assert.equal(h.els.check.disabled, true, name);
    release();
    await running;
    assert.deepEqual(paused, [CHECK_SHOWN_MS, CHECK_SHOWN_MS], name);
    assert.equal(h.els.status.dataset.state, state, name);
    assert.equal(h.els.status.textContent, text, name);
    assert.equal(h.els.check.disabled, false, name);
  }
});
