// Files attached to the agent's next message: the attach button (the native dialog), files
// pasted into the prompt and files dropped on the panel become attachment records of the native
// side, shown as chips above the prompt.

import { errorText } from "../shared/error-text.js";
import { decimal } from "../shared/numbers.js";

const MAX_FILE = 31457280;

export function fileSize(n, t) {
  const size = Number(n) || 0;
  if (size >= 1048576) return t("{0} МБ", decimal(size / 1048576, 1));
  if (size >= 1024) return t("{0} КБ", Math.round(size / 1024));
  return t("{0} Б", size);
}

// The chip's badge: the name's extension, else what kind of file it is.
export function badgeOf(file) {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(String(file?.name ?? ""));
  if (m) return m[1];
  return file?.kind === "image" ? "img" : "file";
}

export function pictureOf(file) {
  if (typeof file?.thumb === "string" && file.thumb) return file.thumb;
  if (file?.kind === "image" && typeof file.data === "string" && file.data) return file.data;
  return "";
}

export function chipInfo(file, t) {
  if (file?.busy) return t("читаю…");
  if (file?.kind === "file") return t("не прочитан");
  return fileSize(file?.size || 0, t);
}

export function chipTitle(file, msg) {
  const name = String(file?.name ?? "");
  return file?.note ? name + ": " + msg(file.note) : name;
}

// What the chat log keeps of a sent file.
export function sentFile(file) {
  const out = { name: file.name, size: file.size, kind: file.kind };
  if (file.note !== undefined) out.note = file.note;
  if (file.kind === "image" && typeof file.data === "string") out.thumb = file.data;
  return out;
}

// The last component of a dropped path.
export const pathName = (path) => String(path).split(/[\\/]/).pop();

export const pastedName = (file, index) => (file && file.name ? file.name : "image-" + (index + 1) + ".png");

// True when a point lies on the shown panel, its edges included.
export function overPanel(x, y, rect, hidden) {
  return !hidden && x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ? reader.error.message : "read failed");
    reader.readAsDataURL(file);
  });
}

export function setupFiles({ $, el, t, msg, toast, zarn, isPhone }) {
  const box = $("#attachments");
  const prompt = $("#prompt");
  const composer = $("#composer");
  const sidebar = $("#sidebar");
  let attached = [];

  const x = () => {
    const ns = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", "M7 7l10 10M17 7L7 17");
    svg.append(path);
    return svg;
  };

  function fileChip(file, onRemove) {
    const cls = ["attach-chip"];
    if (file.busy) cls.push("busy");
    if (file.kind === "file") cls.push("warn");
    const picture = pictureOf(file);
    const icon = picture
      ? el("img", { class: "chip-icon", src: picture, alt: "" })
      : el("span", { class: "chip-icon chip-badge" }, badgeOf(file));
    const chip = el("div", { class: cls.join(" "), title: chipTitle(file, msg) },
      icon,
      el("span", { class: "chip-text" },
        el("span", { class: "chip-name" }, String(file.name ?? "")),
        el("span", { class: "chip-info" }, chipInfo(file, t))));
    if (onRemove) {
      chip.append(el("button", { type: "button", class: "chip-remove", title: t("Убрать"), onclick: onRemove }, x()));
    }
    return chip;
  }

  function renderAttached() {
    box.hidden = attached.length === 0;
    box.replaceChildren(...attached.map((file) => fileChip(file, () => {
      attached = attached.filter((f) => f !== file);
      renderAttached();
    })));
  }

  function userContent(text, files) {
    if (!Array.isArray(files) || !files.length) return String(text ?? "");
    const block = el("div", { class: "user-files" });
    if (text) block.append(el("div", { class: "user-text" }, String(text)));
    block.append(el("div", { class: "chip-row" }, ...files.map((f) => fileChip(f))));
    return block;
  }

  function warnUnread(records) {
    for (const r of records) {
      if (r && r.kind === "file") toast(t("Файл «{0}» не прочитан: {1}", r.name, r.note ? msg(r.note) : ""));
    }
  }

  async function attachFrom(read, names) {
    const placeholders = names.map((name) => ({ name, busy: true }));
    attached.push(...placeholders);
    renderAttached();
    let records = [];
    try {
      records = (await read()) || [];
    } catch (e) {
      toast(msg(errorText(e)));
      records = [];
    }
    attached = attached.filter((f) => !placeholders.includes(f));
    attached.push(...records);
    renderAttached();
    warnUnread(records);
    prompt.focus();
  }

  $("#attach").addEventListener("click", async () => {
    let records;
    try {
      records = (await zarn.agentFiles.pick()) || [];
    } catch (e) {
      toast(msg(errorText(e)));
      return;
    }
    if (records.length) {
      attached.push(...records);
      renderAttached();
    }
    warnUnread(records);
    prompt.focus();
  });

  // Files read in this page go over as data URLs; one too large for the native side is
  // refused here, as the native side would, without sending it.
  function readInPage(files, names) {
    return Promise.all(files.map((file, i) => {
      if (file.size > MAX_FILE) {
        return Promise.resolve({ name: names[i], size: file.size, kind: "file", note: "too large to read" });
      }
      return readDataUrl(file).then((data) => zarn.agentFiles.fromData(names[i], data));
    }));
  }

  prompt.addEventListener("paste", (e) => {
    const files = Array.from(e.clipboardData?.files || []);
    if (!files.length) return;
    e.preventDefault();
    const names = files.map(pastedName);
    attachFrom(() => readInPage(files, names), names);
  });

  // Drops: the page gets the dropped files from the engine (without their paths). A drop
  // anywhere else in this page must not navigate it to the file.
  const carriesFiles = (e) => Array.from(e.dataTransfer?.types || []).includes("Files");
  const onPanel = (e) => overPanel(e.clientX, e.clientY, sidebar.getBoundingClientRect(),
    sidebar.classList.contains("hidden") || sidebar.hidden);
  function onDrag(e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    if (isPhone()) return;
    const over = (e.type === "dragenter" || e.type === "dragover") && onPanel(e);
    composer.classList.toggle("drop", over);
    if (e.dataTransfer) e.dataTransfer.dropEffect = over ? "copy" : "none";
    if (e.type !== "drop" || !onPanel(e)) return;
    const items = Array.from(e.dataTransfer.items || []);
    const files = Array.from(e.dataTransfer.files || []);
    if (!files.length) return;
    const names = files.map((f) => pathName(f.name));
    const folders = files.map((f, i) => {
      const entry = items[i] && typeof items[i].webkitGetAsEntry === "function" ? items[i].webkitGetAsEntry() : null;
      return !!(entry && entry.isDirectory);
    });
    attachFrom(() => Promise.all(files.map((file, i) => folders[i]
      ? { name: names[i], size: 0, kind: "file", note: "a folder, not a file" }
      : readInPage([file], [names[i]]).then((r) => r[0]))), names);
  }
  for (const type of ["dragenter", "dragover", "dragleave", "drop"]) document.addEventListener(type, onDrag);
  document.addEventListener("dragend", () => composer.classList.remove("drop"));

  return {
    fileChip,
    userContent,
    renderAttached,
    attachFrom,
    ready: () => attached.filter((f) => !f.busy),
    reading: () => attached.some((f) => f.busy),
    clear: () => {
      attached = [];
      renderAttached();
    },
  };
}
