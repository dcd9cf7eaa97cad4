// js/selftest.js against a fake host: its waiting helper, and a run that cannot go on still
// writing its report and ending the program.
import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";

const calls = [];
// A tab's page for the scripts the run evaluates in it: each script runs at once, and its value
// comes back once `hold(script)` lets it (at once when that gives nothing). The page's fetch
// answers when the test says; `looks` counts the looks for an answer.
let page = null;
function fakePage(hold = () => null) {
  const pending = [];
  const ctx = vm.createContext({
    fetch: (url) => new Promise((resolve) => pending.push({ url, answer: (body) => resolve({ text: async () => body }) })),
  });
  ctx.window = ctx;
  const fake = {
    pending,
    looks: 0,
    async eval(script) {
      const value = vm.runInContext(script, ctx);
      if (/__stOut \|\| /.test(script)) fake.looks += 1;
      await hold(script);
      return value;
    },
  };
  return fake;
}
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
globalThis.window = {
  __VELOK__: {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      // A host that breaks down in the middle of the run.
      if (cmd === "e2e_mark") throw new Error("host gone");
      if (cmd === "tab_eval" && page) return page.eval(args.script);
      if (cmd === "tab_list") return Promise.resolve({ tabs: [{ id: 1, url: "http://127.0.0.1:1/page" }], activeId: 1 });
      return Promise.resolve(null);
    },
    Channel: class {},
    event: { listen: () => Promise.resolve(() => {}), emit: () => Promise.resolve(null) },
  },
};

const { until, run, evalTabAsync, picturesDrawn } = await import("../../src/js/selftest.js");

test("a page's answer goes to its own question, not to the next one asked after a time-out", async () => {
  page = fakePage();
  assert.deepEqual(await evalTabAsync(1, "fetch('/first').then((r) => r.text())", 50), { error: "no answer from the page" });
  const second = evalTabAsync(1, "fetch('/second').then((r) => r.text())", 10000);
  await until(() => page.pending.length === 2, 5000, 5);
  // The first question's answer comes in late, and the second one is looked for meanwhile.
  page.pending[0].answer("late answer of the first");
  const looked = page.looks;
  await until(() => page.looks >= looked + 2, 5000, 5);
  page.pending[1].answer("answer of the second");
  assert.deepEqual(await second, { value: "answer of the second" });
  page = null;
});

test("an answer that came before the time-out counts though the look at it came back after", async () => {
  // The first look is made before the answer comes, and comes back once the limit has passed.
  let release;
  const held = new Promise((r) => (release = r));
  page = fakePage(() => (page.looks === 1 ? held : null));
  const asked = evalTabAsync(1, "fetch('/slow').then((r) => r.text())", 50);
  await until(() => page.looks === 1, 5000, 5);
  page.pending[0].answer("in time");
  await tick(100);
  release();
  assert.deepEqual(await asked, { value: "in time" });
  page = null;
});

test("until gives the first truthy value, takes exceptions for not yet and null on time-out", async () => {
  let n = 0;
  assert.equal(await until(() => {
    n += 1;
    if (n < 3) throw new Error("not ready");
    return n === 4 && "ready";
  }, 2000, 5), "ready");
  assert.equal(n, 4);
  const started = Date.now();
  assert.equal(await until(() => 0, 60, 10), null);
  assert.ok(Date.now() - started >= 60);
});

// A picture of the panel: loads (at its size) or fails after `ms`, firing its event as the
// engine does.
function picture(src, ms, size) {
  const img = new EventTarget();
  Object.assign(img, { src, complete: false, naturalWidth: 0, naturalHeight: 0 });
  setTimeout(() => {
    Object.assign(img, { complete: true, naturalWidth: size?.[0] ?? 0, naturalHeight: size?.[1] ?? 0 });
    img.dispatchEvent(new Event(size ? "load" : "error"));
  }, ms);
  return img;
}

test("pictures are read once each has loaded or failed, however long a loaded machine takes", async () => {
  globalThis.location = { href: "http://127.0.0.1:1/" };
  // One in at once, one a while after the other: later than a fixed few seconds would wait.
  const late = [picture("/img/b.png", 5500, [240, 160]), picture("http://127.0.0.1:1/img/a.png", 10, [320, 200])];
  assert.deepEqual(await picturesDrawn(late), { drawn: ["/img/a.png 320x200", "/img/b.png 240x160"], waiting: 0 });
  // A failed one is no picture; one still loading at the limit is said as such.
  const cases = [picture("/img/a.png", 5, [320, 200]), picture("/img/missing.png", 5), picture("/img/b.png", 2000, [240, 160])];
  assert.deepEqual(await picturesDrawn(cases, 300), { drawn: ["/img/a.png 320x200"], waiting: 1 });
  delete globalThis.location;
});

const finished = () => calls.filter((c) => c.cmd === "e2e_finish");

test("an exception ends the steps but the report is written and the run ends with 1", async () => {
  calls.length = 0;
  await run({ state: {}, popup: {} }, { enabled: true, base: "http://127.0.0.1:1", config2: null, mireloBase: null });
  assert.deepEqual(calls.filter((c) => c.cmd === "e2e_mark").map((c) => c.args), [{ name: "01-start" }]);
  assert.equal(finished().length, 1);
  const { code, report } = finished()[0].args;
  assert.equal(code, 1);
  const parsed = JSON.parse(report);
  assert.equal(report, JSON.stringify(parsed, null, 2));
  assert.equal(parsed.results.length, 1);
  assert.equal(parsed.results[0].name, "self-test finished without exceptions");
  assert.equal(parsed.results[0].ok, false);
  assert.match(parsed.results[0].detail, /host gone/);
  assert.ok(parsed.results[0].detail.length <= 300);
  // The step that broke off still has its time logged, then the open tabs.
  assert.equal(parsed.log.length, 2);
  assert.match(parsed.log[0], /^time: start \d+\.\d s$/);
  assert.equal(parsed.log[1], 'tabs: ["http://127.0.0.1:1/page"]');
});

test("without its test server the run drives nothing and reports why", async () => {
  calls.length = 0;
  await run({ state: {}, popup: {} }, { enabled: true, base: null, config2: null, mireloBase: null });
  assert.deepEqual(calls.map((c) => c.cmd), ["tab_list", "e2e_finish"]);
  const { code, report } = finished()[0].args;
  assert.equal(code, 1);
  assert.deepEqual(JSON.parse(report).results, [
    { name: "self-test server given", ok: false, detail: "ZARN_E2E_BASE is not set" },
  ]);
});

// The driver's list against what a run showed.
const { compareRun, expectedSteps, NO_ENGINE_LINE, NO_LOCAL_TRANSLATION_LINE } = await import("../../tests/selftest/expected.mjs");

test("the driver fails a run that leaves out a check or a mark, or a mark's screenshot", () => {
  const steps = expectedSteps({ translationHost: "127.0.0.1" });
  const whole = (engine = true) => {
    const checks = [];
    const marks = [];
    for (const s of steps) {
      checks.push(...s.checks);
      marks.push(...s.marks);
      if (s.engine && engine) {
        checks.push(...s.engine.checks);
        marks.push(...s.engine.marks);
      }
    }
    return { results: checks.map((name) => ({ name, ok: true, detail: "" })), log: engine ? [] : [NO_ENGINE_LINE], marks };
  };
  const compare = (run, { engineExpected = true, shots = () => true } = {}) =>
    compareRun({ steps, ...run, shots, engineExpected }).join("\n");
  const run = whole();
  assert.equal(compare(run), "");
  assert.ok(run.results.some((r) => r.name === "phrases are translated by 127.0.0.1 (cloud)"));

  const cases = [
    ["a check taken out", { ...run, results: run.results.filter((r) => r.name !== "bell hidden without config") },
      {}, /checks missing from the report: bell hidden without config$/m],
    ["two checks swapped", { ...run, results: [run.results[1], run.results[0], ...run.results.slice(2)] },
      {}, /checks out of order: "no separate infrastructure settings button/],
    ["a check the list does not name", { ...run, results: [...run.results, { name: "something else", ok: true }] },
      {}, /checks the list does not name: something else/],
    ["a check made twice", { ...run, results: [...run.results, run.results[3]] }, {}, /checks made more than once/],
    ["a mark taken out", { ...run, marks: run.marks.filter((m) => m !== "09-translate") }, {}, /marks missing: 09-translate$/m],
    ["a mark without its screenshot", run, { shots: (m) => m !== "07-profile" }, /marks without a screenshot: 07-profile$/m],
    ["the engine's part left out without a word", { ...whole(false), log: [] }, {}, /checks missing from the report: headphones button/],
    ["no engine said by a build that has one", whole(false), {}, /but this build has the engine/],
  ];
  for (const [what, r, opts, problem] of cases) assert.match(compare(r, opts), problem, what);
  // A build without the engine may leave its part out when the run says why, and one without
  // local translation that check.
  assert.equal(compare(whole(false), { engineExpected: false }), "");
  const noLocal = { ...run, results: run.results.filter((r) => r.name !== "local translation when asked for (no network)"),
    log: [NO_LOCAL_TRANSLATION_LINE] };
  assert.equal(compareRun({ steps, ...noLocal, shots: () => true, engineExpected: true, localExpected: false }).join("\n"), "");
  assert.match(compare(noLocal), /but this build translates on the computer/);
});

// The driver's marks, against a program that writes its mark file as the real one does: a new
// file put in place of the old one.
const { grabToFile, watchMarks } = await import("../../tests/selftest/marks.mjs");
const fsp = await import("node:fs");
const os = await import("node:os");
const pathMod = await import("node:path");

function markDir() {
  const dir = fsp.mkdtempSync(pathMod.join(os.tmpdir(), "velok-marks-"));
  const markFile = pathMod.join(dir, "report.json.mark");
  const writeMark = (name) => {
    fsp.writeFileSync(`${markFile}.tmp`, name);
    fsp.renameSync(`${markFile}.tmp`, markFile);
  };
  return { dir, markFile, writeMark };
}

test("a mark's screenshot counts once written; a mark written meanwhile is kept for its own", async () => {
  const { dir, markFile, writeMark } = markDir();
  // Each screenshot ends when the test lets it.
  const held = new Map();
  const shoot = (name) => new Promise((resolve) => held.set(name, resolve));
  const said = [];
  const watch = watchMarks({ markFile, shoot, interval: 5, say: (l) => said.push(l) });
  try {
    writeMark("00-newtab");
    await until(() => held.has("00-newtab"), 5000, 5);
    // The program waited no longer and wrote its next mark while the first was still shot.
    writeMark("02-commands");
    held.get("00-newtab")({ ok: true });
    await until(() => held.has("02-commands"), 5000, 5);
    assert.equal(fsp.readFileSync(markFile, "utf8"), "02-commands", "the newer mark stays until it is shot");
    held.get("02-commands")({ ok: false, why: "import: unable to open X server" });
    await until(() => !fsp.existsSync(markFile), 5000, 5);
    // A mark still being shot when the program ends is waited for.
    writeMark("07-first-page");
    await until(() => held.has("07-first-page"), 5000, 5);
    watch.stop();
    let settled = false;
    const settling = watch.settle().then(() => { settled = true; });
    await tick(50);
    assert.equal(settled, false, "settle waits for the screenshot being taken");
    held.get("07-first-page")({ ok: true });
    await settling;
    assert.deepEqual(watch.marks, ["00-newtab", "02-commands", "07-first-page"]);
    assert.deepEqual([...watch.shots], ["00-newtab", "07-first-page"]);
    assert.deepEqual(said, ["mark 02-commands: no screenshot (import: unable to open X server)"]);
  } finally {
    watch.stop();
    fsp.rmSync(dir, { recursive: true, force: true });
  }
});

test("a screenshot that takes long on a loaded machine is waited for, a failed one says why", async () => {
  const { dir } = markDir();
  // A stand-in for the screen grab: slower than any limit a driver would set on it, then writes
  // its file, or fails as the real one does without a display.
  const bin = pathMod.join(dir, "bin");
  fsp.mkdirSync(bin);
  fsp.writeFileSync(pathMod.join(bin, "import"), `#!/bin/sh
for last; do :; done
[ "$2" = ":none" ] && { echo "import: unable to open X server" >&2; exit 1; }
sleep 11
printf png > "$last"
`, { mode: 0o755 });
  const path = process.env.PATH;
  process.env.PATH = `${bin}:${path}`;
  try {
    const file = pathMod.join(dir, "00-newtab.png");
    const [slow, failed] = await Promise.all([grabToFile(":67", file), grabToFile(":none", pathMod.join(dir, "x.png"))]);
    assert.deepEqual(slow, { ok: true });
    assert.equal(fsp.readFileSync(file, "utf8"), "png");
    assert.deepEqual(failed, { ok: false, why: "import: unable to open X server" });
  } finally {
    process.env.PATH = path;
    fsp.rmSync(dir, { recursive: true, force: true });
  }
});
