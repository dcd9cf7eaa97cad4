// Runs velok-app's self-test once under Xvfb against the stand-in peers: serves the pages and
// the infrastructure, takes a screenshot at every mark, waits for the report and prints each
// check in order. Exit code 0 only when the program ended by its own report with 0, every check
// passed, and every check and mark of the run's list is there, each mark with its screenshot.
// What the driver saw goes to DIR/summary.json as well.
//
//   node tests/selftest/run.mjs [--broken] [--out DIR] [--display :38] [--app PATH]
//     [--engine expected|absent]

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startStandIn } from "./stand_in.mjs";
import { compareRun, expectedSteps } from "./expected.mjs";
import { grabScreen } from "./screen.mjs";
import { grabToFile, watchMarks } from "./marks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const broken = argv.includes("--broken");
// Without a display named, the run starts an X server of its own on a free display number.
let display = opt("--display", process.env.VELOK_SELFTEST_DISPLAY || "");
const app = opt("--app", process.env.VELOK_APP || path.join(root, "build/velok-app"));
const out = path.resolve(opt("--out", path.join(os.tmpdir(), `velok-selftest-${process.pid}`)));
// The whole run's limit: past it the program is killed and the run says so, so the driver never
// waits on a program that stopped somewhere. A run takes 3 minutes on a quiet machine and 7 at a
// load of 40 on 8 cores; the limit lies well past that.
const limitMs = Number(opt("--timeout", process.env.VELOK_SELFTEST_TIMEOUT_MS || "900000"));

// Whether the build has a voice engine to offer: said on the command line, else read from the
// build folder the program lies in (a build that builds the engine has its target).
function engineExpected() {
  const said = opt("--engine", process.env.VELOK_SELFTEST_ENGINE || "");
  if (said === "expected" || said === "absent") return said === "expected";
  if (said) throw new Error(`--engine takes expected or absent, not ${said}`);
  const ninja = path.join(path.dirname(app), "build.ninja");
  if (!fs.existsSync(ninja)) return true;
  return /^build velok-voice:/m.test(fs.readFileSync(ninja, "utf8"));
}

// Whether the engine the program starts can translate on the computer, asked of the engine's
// own check beside it (it opens the translation module as the engine does), as the program
// itself asks before it offers local translation. Gives the reason when it cannot.
function localTranslation() {
  const beside = path.dirname(app);
  const engines = [process.env.VELOK_VOICE_BIN, path.join(beside, "voice/velok-voice"), path.join(beside, "velok-voice")];
  const engine = engines.find((e) => e && fs.existsSync(e));
  if (!engine) return { ok: false, why: "no voice engine" };
  const check = path.join(path.dirname(engine), "velok-voice-mt-check");
  if (!fs.existsSync(check)) return { ok: false, why: `${check} is missing` };
  const r = spawnSync(check, [], { encoding: "utf8", timeout: 20000 });
  if (r.status === 0) return { ok: true };
  return { ok: false, why: (r.stdout || "").trim() || r.error?.message || `${check} ended with ${r.status ?? r.signal}` };
}

// The version the program's build folder declares, or null outside one.
function declaredVersion() {
  const cache = path.join(path.dirname(app), "CMakeCache.txt");
  if (!fs.existsSync(cache)) return null;
  return /^CMAKE_PROJECT_VERSION:\w+=(.+)$/m.exec(fs.readFileSync(cache, "utf8"))?.[1]?.trim() || null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The X server of the run: the display named if one runs there, else a new one (on the
// display named, or on one the server finds free and tells through a pipe).
async function ensureDisplay() {
  if (display && fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`)) return null;
  const args = ["-screen", "0", "1600x1000x24", "-nolisten", "tcp"];
  const xvfb = spawn("Xvfb", display ? [display, ...args] : ["-displayfd", "3", ...args],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  if (!display) {
    const number = await Promise.race([
      new Promise((resolve) => {
        let said = "";
        xvfb.stdio[3].on("data", (d) => {
          said += d;
          if (said.includes("\n")) resolve(said.trim());
        });
      }),
      sleep(10000).then(() => null),
    ]);
    if (!number) throw new Error("Xvfb did not start");
    display = `:${number}`;
  } else {
    await sleep(800);
  }
  return xvfb;
}

function writeFixtures(dir, base) {
  fs.mkdirSync(path.join(dir, "data/settings"), { recursive: true });
  const config = (host, extra = {}) => ({
    host, client_id: "velok", client_secret: "s3cret", start_url: `${base}/__pwa/`, ...extra,
  });
  fs.writeFileSync(path.join(dir, "corp.json"), JSON.stringify(config("corp.example", { hash: "hash-1" })));
  fs.writeFileSync(path.join(dir, "corp2.json"), JSON.stringify(config("corp2.example", { hash: "hash-2" })));
  // The broken twin: the same file without its hash.
  fs.writeFileSync(path.join(dir, "corp2-bad.json"), JSON.stringify(config("corp2.example")));
  // Downloads go to the run's own folder, so a file of an earlier run never renames this one's.
  fs.mkdirSync(path.join(dir, "config"), { recursive: true });
  fs.writeFileSync(path.join(dir, "config/user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${path.join(dir, "downloads")}"\n`);
  fs.writeFileSync(path.join(dir, "data/settings/settings.json"),
    JSON.stringify({ llmBaseUrl: `${base}/llm/v1`, llmModel: "mock-model", welcomeDone: false, language: "ru" }));
}

// The voice models of the default mode, as the models folder holds them, made of the build's
// tiny test models: a recogniser that hears "Hello world.", a translator that answers Russian
// with "Привет", voices and the speaker model. Sessions in the engine's test mode never load
// them; the self-test's local translation does. Nothing is done without the build's fixtures.
function installVoiceModels(models, build) {
  const fixtures = path.join(build, "tests/voice-fixtures");
  const translation = path.join(build, "tests/voice-translation-models/m2m100");
  if (!fs.existsSync(path.join(fixtures, "stamp")) || !fs.existsSync(path.join(translation, "model.bin"))) return;
  const put = (from, ...to) => {
    fs.mkdirSync(path.join(models, ...to.slice(0, -1)), { recursive: true });
    fs.copyFileSync(from, path.join(models, ...to));
  };
  for (const part of ["encoder", "decoder"]) put(path.join(fixtures, `tiny-${part}.onnx`), "asr", "whisper-base", `base-${part}.int8.onnx`);
  put(path.join(fixtures, "tiny-tokens.txt"), "asr", "whisper-base", "base-tokens.txt");
  const mt = ["mt", "m2m100-418m"];
  put(path.join(translation, "model.bin"), ...mt, "model.bin");
  put(path.join(translation, "config.json"), ...mt, "config.json");
  put(path.join(translation, "sentencepiece.model"), ...mt, "sentencepiece.bpe.model");
  // This model's vocabulary is the text form, one token a line.
  const tokens = JSON.parse(fs.readFileSync(path.join(translation, "shared_vocabulary.json"), "utf8"));
  fs.writeFileSync(path.join(models, ...mt, "shared_vocabulary.txt"), tokens.join("\n") + "\n");
  for (const voice of ["irina", "denis", "dmitri"]) {
    for (const file of ["model.onnx", "tokens.txt"]) put(path.join(fixtures, "voice-one", file), "tts", `vits-piper-ru_RU-${voice}-medium`, file);
  }
  fs.symlinkSync("/usr/lib/x86_64-linux-gnu/espeak-ng-data", path.join(models, "tts", "espeak-ng-data"));
  put(path.join(fixtures, "speaker.onnx"), "spk", "campplus", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
}

async function main() {
  const engine = engineExpected();
  const local = localTranslation();
  if (engine && !local.ok) console.log(`local translation is not expected here: ${local.why}`);
  fs.mkdirSync(out, { recursive: true });
  // Nothing of an earlier run in the same folder may pass for this one's.
  for (const f of fs.readdirSync(out)) if (/\.png$|^(report|summary)\.json$/.test(f)) fs.rmSync(path.join(out, f));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "velok-selftest-data-"));
  const speech = path.join(path.dirname(app), "tests/voice-fixtures/two-voices.f32");
  // The run's checks may ask what the screen shows (the display is known by then).
  const peers = await startStandIn({
    broken, speech: fs.existsSync(speech) ? speech : null, screen: () => grabScreen(display),
  });
  writeFixtures(work, peers.base);
  installVoiceModels(path.join(work, "data", "models"), path.dirname(app));
  const xvfb = await ensureDisplay();

  const report = path.join(work, "report.json");
  const markFile = `${report}.mark`;
  const env = {
    ...process.env,
    DISPLAY: display,
    ZARN_USER_DATA: path.join(work, "data"),
    XDG_DATA_HOME: path.join(work, "local"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    TMPDIR: work,
    ZARN_MIRELO_CONFIG: path.join(work, "corp.json"),
    ZARN_API_KEY: "test-key",
    ZARN_E2E: "1",
    ZARN_E2E_BASE: peers.base,
    ZARN_E2E_MIRELO_BASE: peers.base,
    ZARN_E2E_CONFIG2: path.join(work, "corp2.json"),
    ZARN_E2E_REPORT: report,
    VELOK_STUDIO_URL: `${peers.base}/studio/`,
    VELOK_VOICE_TEST: "1",
    // A microphone that hears the engine's test tone, granted without asking, and pages that may
    // play sound before the user has clicked them (the run has no user to click).
    QTWEBENGINE_CHROMIUM_FLAGS: `${process.env.QTWEBENGINE_CHROMIUM_FLAGS || ""} --use-fake-device-for-media-stream ` +
      "--use-fake-ui-for-media-stream --autoplay-policy=no-user-gesture-required".trim(),
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const started = Date.now();
  const child = spawn(app, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const stderr = fs.createWriteStream(path.join(out, "velok-app.log"));
  child.stderr.pipe(stderr);
  let exitCode = null;
  const ended = new Promise((r) => child.on("exit", (code, signal) => r((exitCode = code ?? (signal ? 128 : 1)))));

  // Marks: a screenshot named after the mark, then the file goes so that the run continues.
  const watch = watchMarks({
    markFile,
    shoot: (name) => {
      const file = path.join(out, `${name.replace(/[^\w.-]+/g, "_")}.png`);
      fs.rmSync(file, { force: true });
      return grabToFile(display, file);
    },
  });
  const { marks, shots } = watch;

  const timedOut = await Promise.race([ended.then(() => false), sleep(limitMs).then(() => true)]);
  watch.stop();
  if (timedOut) {
    console.log(`the program did not end within ${limitMs / 1000} s: killing it`);
    child.kill("SIGTERM");
    await Promise.race([ended, sleep(10000)]);
    if (exitCode === null) {
      child.kill("SIGKILL");
      await Promise.race([ended, sleep(5000)]);
    }
  }
  // A screenshot still being written when the program ended is waited for.
  await watch.settle();
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  await Promise.race([peers.close().catch(() => {}), sleep(3000)]);
  if (xvfb) xvfb.kill();

  let parsed = null;
  try {
    parsed = JSON.parse(fs.readFileSync(report, "utf8"));
    fs.copyFileSync(report, path.join(out, "report.json"));
  } catch (e) {
    console.log(`no report: ${e.message}`);
  }
  const results = parsed?.results || [];
  for (const r of results) console.log(`${r.ok ? "PASS" : "FAIL"}  ${r.name}${r.ok ? "" : ` — ${r.detail}`}`);
  for (const line of parsed?.log || []) console.log(`log: ${line}`);
  const failed = results.filter((r) => !r.ok).length;
  console.log(`marks: ${marks.join(", ")}`);
  const problems = [];
  if (timedOut) problems.push(`the program did not end within ${limitMs / 1000} s`);
  if (!parsed) problems.push("the program wrote no report");
  // The program ends with the code its report gives: 0 when every check passed, else 1.
  const reported = parsed ? (failed === 0 ? 0 : 1) : null;
  if (parsed && !timedOut && exitCode !== reported)
    problems.push(`the program ended with ${exitCode}, its report calls for ${reported}`);
  // The version the program states is the one its build declares.
  const declared = declaredVersion();
  if (parsed && declared && !(parsed.log || []).includes(`version: ${declared}`))
    problems.push(`the build declares version ${declared}, the run states ${(parsed.log || []).find((l) => l.startsWith("version: ")) ?? "none"}`);
  if (parsed) {
    problems.push(...compareRun({
      steps: expectedSteps({ translationHost: new URL(peers.base).hostname }),
      results,
      log: parsed.log,
      marks,
      shots: (m) => shots.has(m),
      engineExpected: engine,
      localExpected: engine && local.ok,
    }));
  }
  for (const p of problems) console.log(`PROBLEM  ${p}`);
  const passed = problems.length === 0 && failed === 0 && results.length > 0;
  fs.writeFileSync(path.join(out, "summary.json"), JSON.stringify({
    passed, exitCode, timedOut, report: !!parsed, checks: results.length, failed, marks, problems,
  }, null, 2));
  console.log(`${results.length} checks, ${failed} failed, ${problems.length} problems; exit code ${exitCode}${timedOut ? " (timed out)" : ""}; ${seconds} s; output in ${out}`);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(passed ? 0 : 1);
}

// Past everything above, the driver itself ends: nothing it waits on may keep it.
setTimeout(() => {
  console.log(`driver limit of ${(limitMs + 60000) / 1000} s passed: giving up`);
  process.exit(1);
}, limitMs + 60000).unref();

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
