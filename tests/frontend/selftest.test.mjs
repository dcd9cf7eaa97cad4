// js/selftest.js against a fake host: its waiting helper, and a run that cannot go on still
// writing its report and ending the program.
import { test } from "node:test";
import assert from "node:assert/strict";

const calls = [];
globalThis.window = {
  __VELOK__: {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      // A host that breaks down in the middle of the run.
      if (cmd === "e2e_mark") throw new Error("host gone");
      if (cmd === "tab_list") return Promise.resolve({ tabs: [{ id: 1, url: "http://127.0.0.1:1/page" }], activeId: 1 });
      return Promise.resolve(null);
    },
    Channel: class {},
    event: { listen: () => Promise.resolve(() => {}), emit: () => Promise.resolve(null) },
  },
};

const { until, run } = await import("../../src/js/selftest.js");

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
