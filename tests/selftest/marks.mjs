// The driver's side of the program's marks: the program writes a mark's name into the mark file
// and waits for the file to go; the driver takes a screenshot named after it, then takes the file
// away so that the run goes on.
//
// A screenshot counts once the grab that writes it has ended, however long a loaded machine
// makes it take, and it is taken while the driver goes on serving the run's peers. The file is
// taken away only while it is still the one that was shot: a program that waited no longer may
// have written the next mark into it meanwhile.

import fs from "node:fs";
import { spawn } from "node:child_process";

// A screenshot of the whole screen of `display` into `file`: true once the grab has written it.
export function grabToFile(display, file) {
  return new Promise((resolve) => {
    const grab = spawn("import", ["-display", display, "-window", "root", file], { stdio: ["ignore", "ignore", "pipe"] });
    let said = "";
    grab.stderr.on("data", (d) => { said += d; });
    grab.on("error", (e) => resolve({ ok: false, why: e.message }));
    grab.on("close", (status, signal) => {
      const written = status === 0 && fs.existsSync(file) && fs.statSync(file).size > 0;
      resolve(written ? { ok: true } : { ok: false, why: said.trim() || (signal ? `ended by ${signal}` : `status ${status}`) });
    });
  });
}

// Watches `markFile`; `shoot(name)` gives { ok, why } once the screenshot is written. `marks`
// lists every mark in the order seen, `shots` the ones with their screenshot; `settle()` waits
// for a screenshot still being taken, `stop()` ends the watching.
export function watchMarks({ markFile, shoot, interval = 50, say = console.log }) {
  const marks = [];
  const shots = new Set();
  let current = null;
  const look = async () => {
    let seen;
    try {
      seen = fs.statSync(markFile);
    } catch {
      return;
    }
    const name = fs.readFileSync(markFile, "utf8");
    marks.push(name);
    const shot = await shoot(name);
    if (shot.ok) shots.add(name);
    else say(`mark ${name}: no screenshot (${shot.why})`);
    try {
      const now = fs.statSync(markFile);
      // The program writes each mark as a new file put in place of the old one.
      if (now.ino === seen.ino && now.dev === seen.dev) fs.rmSync(markFile, { force: true });
    } catch {
      // gone already
    }
  };
  const timer = setInterval(() => {
    if (current) return;
    current = look().finally(() => { current = null; });
  }, interval);
  return {
    marks,
    shots,
    settle: async () => {
      while (current) await current;
    },
    stop: () => clearInterval(timer),
  };
}
