// The runner against broken stand-ins: a notification service that answers 500, a model that
// never answers the agent's task and a studio that refuses every key fail exactly the checks
// that depend on them (compared with a run against the sound stand-ins), and the broken run still
// ends by its own report with exit code 1, while the sound run passes whole.
//
//   node tests/selftest/broken_test.mjs [--display :38] [--app PATH]

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pass = process.argv.slice(2);

// What depends on the broken peers.
const EXPECTED = [
  "unread counter: fetched, then updated by a WebSocket event",
  "bell with badge on the toolbar",
  "notification list with Russian texts and routes",
  "notifications popup lists the unread notifications",
  "popup closes after choosing a notification",
  "agent loop: tools + streamed answer",
  "agent showed images",
  "studio models connected to the agent (loaded model first)",
  // Restoring needs the agent switched to the studio first.
  "the agent's previous model comes back",
];

function runOnce(broken) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), broken ? "velok-selftest-broken-" : "velok-selftest-sound-"));
  const r = spawnSync("node", [path.join(here, "run.mjs"), "--out", out, ...(broken ? ["--broken"] : []), ...pass],
    { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
  const read = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(out, name), "utf8"));
    } catch {
      // A run the driver had to stop leaves no report; that is said below, not thrown.
      return null;
    }
  };
  return { status: r.status, report: read("report.json") || { results: [], missing: true }, summary: read("summary.json"), out };
}

const sound = runOnce(false);
const broken = runOnce(true);
const failed = (run) => new Set(run.report.results.filter((x) => !x.ok).map((x) => x.name));
const soundFailed = failed(sound);
const newlyFailed = [...failed(broken)].filter((n) => !soundFailed.has(n));
const missing = EXPECTED.filter((n) => !soundFailed.has(n) && !newlyFailed.includes(n));
const extra = newlyFailed.filter((n) => !EXPECTED.includes(n));
const sameOrder = JSON.stringify(sound.report.results.map((x) => x.name)) === JSON.stringify(broken.report.results.map((x) => x.name));
const problems = [];
for (const [label, run] of [["sound", sound], ["broken", broken]])
  if (run.report.missing) problems.push(`the ${label} run ended without a report (output in ${run.out})`);
// The driver's status, and the program's own exit code, which only its report's end gives.
if (sound.status !== 0) problems.push(`the sound run failed (driver status ${sound.status}; ${sound.summary?.problems?.join("; ") || "see its output"})`);
if (sound.summary?.exitCode !== 0) problems.push(`the program ended the sound run with ${sound.summary?.exitCode}, not 0`);
if (broken.status !== 1) problems.push(`the driver ended the broken run with ${broken.status}, not 1`);
if (broken.summary?.exitCode !== 1 || broken.summary?.timedOut)
  problems.push(`the program ended the broken run with ${broken.summary?.exitCode}${broken.summary?.timedOut ? " after the time limit" : ""}, not 1`);
// Failing checks aside, the broken run shows the whole list.
if (broken.summary?.problems?.length) problems.push(`the broken run: ${broken.summary.problems.join("; ")}`);
if (missing.length) problems.push(`still passing against the broken peers: ${missing.join("; ")}`);
if (extra.length) problems.push(`failing although their peers work: ${extra.join("; ")}`);
if (!sameOrder) problems.push("the two reports do not name the same checks in the same order");
// A check that already fails against the sound peers proves nothing about the broken ones.
const unproven = EXPECTED.filter((n) => soundFailed.has(n));
if (unproven.length) problems.push(`not shown, they fail against the sound peers too: ${unproven.join("; ")}`);
console.log(problems.length ? `FAIL\n${problems.join("\n")}` : "PASS");
process.exit(problems.length ? 1 : 0);
