import { test } from "node:test";
import assert from "node:assert/strict";

import { entryTime, filterIndex, groupOf, newId, recordInto, sameHead, timeText, titleOf } from "../../src/js/agent/history.js";
import { badgeOf, chipInfo, chipTitle, fileSize, overPanel, pastedName, pathName, sentFile } from "../../src/js/agent/files.js";
import { confirmView, modelLine, resultText, stepOutcome, toolLabel } from "../../src/js/agent/labels.js";

const t = (s, ...v) => "[" + s.replace(/\{(\d+)\}/g, (m, n) => v[n]) + "]";

test("chat ids and titles", () => {
  const time = (1700000000000).toString(36);
  const id = newId(1700000000000, 0.123456789);
  assert.ok(id.startsWith(time) && id.length === time.length + 6, id);
  assert.equal(newId(1700000000000, 0), time);
  for (let i = 0; i < 50; i += 1) assert.match(newId(Date.now(), Math.random()), /^[A-Za-z0-9_-]{1,64}$/);
  assert.equal(titleOf("  a \n\t b  "), " a b ");
  assert.equal(titleOf("x".repeat(120)).length, 90);
});

test("the log keeps the last state of each answer and tool call", () => {
  const log = [];
  const waits = [
    recordInto(log, { type: "start" }),
    recordInto(log, { type: "user", text: "q", files: [] }),
    recordInto(log, { type: "text", id: "m1", text: "He" }),
    recordInto(log, { type: "tool", id: "c1", name: "browser_snapshot", args: {}, status: "running" }),
    recordInto(log, { type: "text", id: "m1", text: "Hello" }),
    recordInto(log, { type: "tool", id: "c1", name: "browser_snapshot", args: {}, status: "ok", result: { a: "x".repeat(7000) } }),
    recordInto(log, { type: "tool", id: "c2", name: "browser_click", args: { element: 1 }, status: "error", error: "gone" }),
    recordInto(log, { type: "images", images: [{ url: "https://p", caption: "" }] }),
    recordInto(log, { type: "error", error: "boom" }),
    recordInto(log, { type: "stopped" }),
    recordInto(log, { type: "done" }),
  ];
  assert.deepEqual(waits, [null, 800, 800, 800, 800, 800, 800, 800, 0, 0, 0]);
  assert.deepEqual(log.map((e) => e.type), ["user", "text", "tool", "tool", "images", "error", "stopped"]);
  assert.deepEqual(log[0], { type: "user", text: "q" });
  assert.equal(log[1].text, "Hello");
  assert.equal(log[2].status, "ok");
  assert.ok(log[2].resultText.endsWith("\n\u2026") && log[2].resultText.length === 6002);
  assert.ok(!("error" in log[2]));
  assert.deepEqual(log[3], { type: "tool", id: "c2", name: "browser_click", args: { element: 1 }, status: "error", error: "gone" });
  const withFiles = [];
  recordInto(withFiles, { type: "user", text: "", files: [{ name: "a" }] });
  assert.deepEqual(withFiles, [{ type: "user", text: "", files: [{ name: "a" }] }]);
});

// A save sends the entries after the head that the last save left unchanged; the stored copy of
// that head, with the sent entries after it, must be the log as it is now.
test("a save's unchanged head, for every kind of change between two saves", () => {
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const cases = [
    ["answer streams on", [{ type: "text", id: "m1", text: "Hel" }], [{ type: "text", id: "m1", text: "Hello" }], 3],
    ["tool call ends, a picture shown while it ran",
      [{ type: "tool", id: "c1", name: "browser_snapshot", args: {}, status: "running" }, { type: "images", images: [{ url: "https://p", caption: "" }] }],
      [{ type: "tool", id: "c1", name: "browser_snapshot", args: {}, status: "ok", result: {} }], 3],
    ["a new request and its answer", [], [{ type: "user", text: "next" }, { type: "text", id: "m2", text: "Sure" }], 3],
    ["nothing new", [{ type: "stopped" }], [], 4],
  ];
  for (const [name, between, after, kept] of cases) {
    const log = [];
    for (const ev of [{ type: "user", text: "q" }, { type: "text", id: "m0", text: "Done" }, { type: "user", text: "again" }, ...between]) recordInto(log, ev);
    const stored = copy(log);
    const refs = log.slice();
    for (const ev of after) recordInto(log, ev);
    const keep = sameHead(refs, log);
    assert.equal(keep, kept, name);
    assert.deepEqual([...stored.slice(0, keep), ...copy(log.slice(keep))], copy(log), name);
  }
  // Entries put in before the end (an answer for a call that had none) keep only what is before them.
  const a = { role: "user" }, b = { role: "assistant" }, c = { role: "assistant" };
  assert.equal(sameHead([a, b, c], [a, { role: "tool" }, b, c]), 1);
  assert.equal(sameHead([a, b, c], [a, b]), 2);
  assert.equal(sameHead([], [a]), 0);
});

test("list groups by calendar day, also across a clock change", (tt) => {
  // Berlin's clocks went forward on 2026-03-29: that day had 23 hours.
  const zone = process.env.TZ;
  process.env.TZ = "Europe/Berlin";
  tt.after(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  const now = new Date(2026, 2, 30, 10, 0).getTime();
  assert.equal(new Date(2026, 2, 30).getTime() - new Date(2026, 2, 29).getTime(), 23 * 3600000);
  const cases = [
    [new Date(2026, 2, 30, 0, 0).getTime(), "Сегодня"],
    [new Date(2026, 2, 29, 23, 59).getTime(), "Вчера"],
    [new Date(2026, 2, 29, 0, 0).getTime(), "Вчера"],
    [new Date(2026, 2, 24, 12, 0).getTime(), "На этой неделе"],
    [new Date(2026, 2, 23, 12, 0).getTime(), "Ранее"],
    [0, "Ранее"],
  ];
  for (const [time, group] of cases) assert.equal(groupOf(time, now), group, new Date(time).toString());
  assert.equal(entryTime({ updated: 0, created: 5 }), 5);
  assert.equal(entryTime({}), 0);
  assert.equal(timeText(new Date(2026, 2, 30, 9, 5).getTime(), "en-GB", now), "09:05");
  assert.match(timeText(new Date(2026, 0, 2, 9, 5).getTime(), "en-GB", now), /^2 Jan(uary)?,? 09:05$/);
  assert.equal(timeText(0, "no-such-language-tag-!", now), new Date(0).toLocaleString());
});

test("the search matches titles only, without case", () => {
  const index = [{ id: "a", title: "Погода в Казани" }, { id: "b", title: null }, { id: "c", title: "Cats" }, null];
  assert.deepEqual(filterIndex(index, " казани ").map((e) => e.id), ["a"]);
  assert.deepEqual(filterIndex(index, "").map((e) => e.id), ["a", "b", "c"]);
  assert.deepEqual(filterIndex("not a list", "x"), []);
});

test("attachment chips", () => {
  const sizes = [[1048576, "[1,0 МБ]"], [1536, "[2 КБ]"], [1023, "[1023 Б]"], [0, "[0 Б]"]];
  for (const [n, text] of sizes) assert.equal(fileSize(n, t), text);
  const badges = [
    [{ name: "scan", kind: "image" }, "img"],
    [{ name: "report.abcdef", kind: "text" }, "file"],
    [{ name: "Report.PDF", kind: "text" }, "PDF"],
    [{ name: "archive.", kind: "file" }, "file"],
  ];
  for (const [file, badge] of badges) assert.equal(badgeOf(file), badge, file.name);
  assert.equal(chipInfo({ name: "a", busy: true }, t), "[читаю…]");
  assert.equal(chipInfo({ name: "a", kind: "file", size: 9 }, t), "[не прочитан]");
  assert.equal(chipInfo({ name: "a", kind: "text" }, t), "[0 Б]");
  assert.equal(chipTitle({ name: "z.zip", note: "an archive" }, (s) => "<" + s + ">"), "z.zip: <an archive>");
  assert.deepEqual(sentFile({ id: "att-1", name: "p.png", size: 3, kind: "image", data: "data:image/jpeg;base64,A" }),
    { name: "p.png", size: 3, kind: "image", thumb: "data:image/jpeg;base64,A" });
  assert.deepEqual(sentFile({ name: "z", size: 0, kind: "file", note: "n" }), { name: "z", size: 0, kind: "file", note: "n" });
  assert.equal(pathName("/home/u/a b.txt"), "a b.txt");
  assert.equal(pathName("C:\\x\\y.doc"), "y.doc");
  assert.deepEqual([{ name: "" }, { name: "shot.png" }, {}].map(pastedName), ["image-1.png", "shot.png", "image-3.png"]);
  const rect = { left: 10, right: 20, top: 10, bottom: 20 };
  assert.equal(overPanel(10, 20, rect, false), true);
  assert.equal(overPanel(21, 15, rect, false), false);
  assert.equal(overPanel(15, 15, rect, true), false);
});

test("step labels, the step body and the model line", () => {
  const labels = [
    ["browser_open_tab", { url: "https://a" }, "[Открываю https://a]"],
    ["browser_scroll", { direction: "top" }, "[Прокручиваю в начало]"],
    ["browser_scroll", { direction: "sideways" }, "[Прокручиваю]"],
    ["browser_scroll", { direction: "constructor" }, "[Прокручиваю]"],
    ["browser_get_text", {}, "[Читаю текст страницы]"],
    ["show_images", { images: [1, 2] }, "[Показываю картинки (2)]"],
    ["execute_api_action", { service_name: "mail" }, "[Сервис «mail»: ?]"],
    ["contacts_search", {}, "[Смотрю контакты]"],
    ["storage_upload", {}, "[Сохраняю «» в хранилище]"],
    ["some_gateway_tool", {}, "[Инфраструктура: some_gateway_tool]"],
    ["toString", null, "[Инфраструктура: toString]"],
  ];
  for (const [name, args, label] of labels) assert.equal(toolLabel(name, args, t), label, name);
  assert.equal(resultText({ a: 1 }), '{\n  "a": 1\n}');
  assert.equal(resultText(undefined), "null");
  const models = [
    [{ hasApiKey: true, llmModel: "gpt" }, "gpt"],
    [{ hasApiKey: false, llmBaseUrl: "http://localhost:1234/v1", llmModel: "local" }, "local"],
    [{ hasApiKey: false, llmBaseUrl: "https://api.example" }, "[модель не настроена · доступны /команды]"],
    [null, "[модель не настроена · доступны /команды]"],
  ];
  for (const [settings, line] of models) assert.equal(modelLine(settings, t), line);
});

test("confirmation cards", () => {
  assert.deepEqual(confirmView({ service: "Почта", operation: "Send", details: "To: a" }, t),
    { title: "[Выполнить действие в сервисе «{0}»?]".replace("{0}", "Почта"), what: "Send", details: "To: a" });
  const v = confirmView({ operation: "op", method: "POST", path: "/x", args: { service_name: "s", operation_id: "o", body: 1 } }, t);
  assert.equal(v.title, "[Выполнить действие в инфраструктуре?]");
  assert.equal(v.what, "op \u00B7 POST /x");
  assert.equal(v.details, '{\n  "body": 1\n}');
  assert.equal(confirmView({ args: { service_name: "s" } }, t).details, "");
  const long = confirmView({ details: "d".repeat(5000) }, t).details;
  assert.equal(long, "d".repeat(4000) + "\n\u2026");
});

test("a step's mark: declined and failed calls are not done, live or drawn again from a saved chat", () => {
  const declined = { declined: true, message: "The user declined this action." };
  const cases = [
    [{ status: "running" }, "running"],
    [{ status: "error", error: "boom" }, "error"],
    [{ status: "ok", result: declined }, "declined"],
    [{ status: "ok", resultText: resultText(declined) }, "declined"],
    // A gateway tool's failed call.
    [{ status: "ok", result: { error: "no such folder" } }, "error"],
    [{ status: "ok", resultText: resultText({ error: { code: 3 } }) }, "error"],
    [{ status: "ok", result: { id: "n5", error: null, name: "x" } }, "ok"],
    [{ status: "ok", result: { declined: "no" } }, "ok"],
    [{ status: "ok", result: [{ declined: true }] }, "ok"],
    [{ status: "ok", result: null }, "ok"],
    [{ status: "ok", resultText: resultText({ text: "x".repeat(7000), declined: true }) }, "ok"],
    [{}, "running"],
  ];
  for (const [step, outcome] of cases) assert.equal(stepOutcome(step), outcome, JSON.stringify(step).slice(0, 80));
});
