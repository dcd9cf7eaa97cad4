// What the X display of a self-test run shows: a grab of the whole screen, and where one colour
// lies on it. The run asks this to see that a native web view is drawn where the page says.

import { spawn } from "node:child_process";

// The whole screen of `display` as 8-bit RGB: { width, height, data }.
export function grabScreen(display) {
  return new Promise((resolve, reject) => {
    const grab = spawn("import", ["-display", display, "-window", "root", "-depth", "8", "ppm:-"],
      { stdio: ["ignore", "pipe", "pipe"] });
    const out = [];
    let err = "";
    grab.stdout.on("data", (d) => out.push(d));
    grab.stderr.on("data", (d) => { err += d; });
    grab.on("error", reject);
    grab.on("close", (status) => {
      if (status !== 0) return reject(new Error(`import: ${err.trim() || `status ${status}`}`));
      try {
        resolve(parsePpm(Buffer.concat(out)));
      } catch (e) {
        reject(e);
      }
    });
  });
}

// A binary PPM (P6) with a maximum of 255.
export function parsePpm(buf) {
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (i < buf.length && /\s/.test(String.fromCharCode(buf[i]))) i++;
    if (buf[i] === 0x23) { // a comment runs to the line's end
      while (i < buf.length && buf[i] !== 0x0a) i++;
      continue;
    }
    const start = i;
    while (i < buf.length && !/\s/.test(String.fromCharCode(buf[i]))) i++;
    if (start === i) throw new Error("the screen grab is not a PPM");
    fields.push(buf.toString("latin1", start, i));
  }
  const [magic, w, h, max] = fields;
  const width = Number(w);
  const height = Number(h);
  if (magic !== "P6" || Number(max) !== 255 || !(width > 0) || !(height > 0))
    throw new Error(`the screen grab is not an 8-bit PPM (${fields.join(" ")})`);
  const data = buf.subarray(i + 1, i + 1 + width * height * 3);
  if (data.length !== width * height * 3) throw new Error("the screen grab is cut short");
  return { width, height, data };
}

// The pixels within `tolerance` of `rgb` in every channel: how many, and the box around them
// (null when there are none).
export function findColour({ width, height, data }, [r, g, b], tolerance = 3) {
  let count = 0;
  let left = width, top = height, right = -1, bottom = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const p = (y * width + x) * 3;
      if (Math.abs(data[p] - r) > tolerance || Math.abs(data[p + 1] - g) > tolerance
        || Math.abs(data[p + 2] - b) > tolerance) continue;
      count++;
      if (x < left) left = x;
      if (x > right) right = x;
      if (y < top) top = y;
      if (y > bottom) bottom = y;
    }
  }
  const box = count ? { x: left, y: top, width: right - left + 1, height: bottom - top + 1 } : null;
  return { count, box, screen: { width, height } };
}
