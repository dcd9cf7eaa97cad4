// Find in page: the bar of the main window, and the page function that searches the active
// tab's page and marks what it found.

// Runs inside the page (it is sent as source text, so it uses nothing from this module). Its
// state lives in the page's `__zarnFind` until the document goes away.
export function findInPage(options) {
  const o = options || {};
  const text = typeof o.text === "string" ? o.text : "";
  const forward = o.forward !== false;
  const findNext = o.findNext === true;
  const clear = o.clear === true;
  const LIMIT = 1000;

  const state =
    window.__zarnFind || (window.__zarnFind = { text: "", ranges: [], index: -1, sheet: null, selected: null });
  const highlights = typeof Highlight === "function" && typeof CSS !== "undefined" && !!CSS.highlights;
  if (highlights && !state.sheet) {
    try {
      const sheet = new CSSStyleSheet();
      state.sheet = sheet;
      sheet.replaceSync(
        "::highlight(zarn-find){background-color:#ffe066}" +
          "::highlight(zarn-find-active){background-color:#ff9632}",
      );
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    } catch {
      // The ranges still count; they only go without their colours.
    }
  }

  const reset = () => {
    if (highlights) {
      CSS.highlights.delete("zarn-find");
      CSS.highlights.delete("zarn-find-active");
    }
    state.text = "";
    state.ranges = [];
    state.index = -1;
  };

  if (clear || !text) {
    reset();
    // Only the match this function selected goes: the caret of a field the user types in is
    // part of the page's selection too, and without it the keys would type nothing.
    const selection = window.getSelection();
    const mine = state.selected;
    state.selected = null;
    if (mine && selection && selection.rangeCount === 1) {
      const now = selection.getRangeAt(0);
      if (now.compareBoundaryPoints(Range.START_TO_START, mine) === 0 && now.compareBoundaryPoints(Range.END_TO_END, mine) === 0)
        selection.removeAllRanges();
    }
    return { matches: 0, activeMatchOrdinal: 0 };
  }

  // The node's text in lower case, with the offset in the node of every lower-case unit: a few
  // capitals lower-case to two units, and the ranges must cover the node's own characters.
  const lowered = (data) => {
    const lower = data.toLowerCase();
    if (lower.length === data.length) return { lower, at: null };
    let out = "";
    const at = [];
    for (let i = 0; i < data.length; ) {
      const cp = data.codePointAt(i);
      const ch = String.fromCodePoint(cp);
      const lc = ch.toLowerCase();
      for (let k = 0; k < lc.length; k += 1) at.push(i);
      out += lc;
      i += ch.length;
    }
    at.push(data.length);
    return { lower: out, at };
  };

  if (text !== state.text || !findNext) {
    reset();
    state.text = text;
    const needle = text.toLowerCase();
    const root = document.body || document.documentElement;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const skip = "script, style, noscript, template";
    collect: for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest(skip)) continue;
      const { lower, at } = lowered(node.data);
      for (let pos = lower.indexOf(needle); pos >= 0; pos = lower.indexOf(needle, pos + needle.length)) {
        const start = at ? at[pos] : pos;
        let end = pos + needle.length;
        if (at) {
          // The end of the node's character that holds the last matched unit.
          const last = at[end - 1];
          end = last + String.fromCodePoint(node.data.codePointAt(last)).length;
        }
        const range = document.createRange();
        range.setStart(node, start);
        range.setEnd(node, end);
        const box = range.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue; // not rendered
        state.ranges.push(range);
        if (state.ranges.length >= LIMIT) break collect;
      }
    }
    state.index = state.ranges.length ? 0 : -1;
  } else if (state.ranges.length) {
    const n = state.ranges.length;
    state.index = (state.index + (forward ? 1 : -1) + n) % n;
  }

  const current = state.index >= 0 ? state.ranges[state.index] : null;
  if (highlights) {
    CSS.highlights.set("zarn-find", new Highlight(...state.ranges));
    if (current) CSS.highlights.set("zarn-find-active", new Highlight(current));
  }
  if (current) {
    current.startContainer.parentElement?.scrollIntoView({ block: "center", inline: "nearest" });
    if (!highlights) {
      // Without highlights the current match shows as the page's selection.
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(current);
      state.selected = current;
    }
  }
  return { matches: state.ranges.length, activeMatchOrdinal: state.index + 1 };
}

// The script that runs a page function with one argument in a tab and hands back its value,
// or the message it threw, as JSON text.
export function pageScript(fn, arg) {
  return (
    "(() => { try { return JSON.stringify({ ok: true, value: (" +
    fn.toString() +
    ")(" +
    JSON.stringify(arg ?? null) +
    ") }); } catch (e) { return JSON.stringify({ ok: false, error: String((e && e.message) || e) }); } })()"
  );
}

// The counter after a search.
export function countText(options, result, t) {
  if (options.clear || !options.text) return "";
  if (result && result.matches) return t("{0} из {1}", result.activeMatchOrdinal, result.matches);
  return t("Нет совпадений");
}

// The bar. `zarn` is the bridge; `syncBounds` reports the page area again, since the bar
// changes its height.
export function setupFind({ $, t, zarn, syncBounds }) {
  const bar = $("#findbar");
  const input = $("#find-input");
  const count = $("#find-count");

  // The active tab's answer (no tab id: `tab_eval` takes the active tab).
  async function runFind(options) {
    const r = await zarn.tabs.eval(null, pageScript(findInPage, options));
    if (!r || r.ok !== true) throw new Error(r?.error || "no result");
    return r.value;
  }

  async function find(options) {
    try {
      const result = await runFind(options);
      count.textContent = countText(options, result, t);
    } catch {
      count.textContent = "";
    }
  }

  function openFind() {
    bar.hidden = false;
    input.focus();
    input.select();
    requestAnimationFrame(() => syncBounds());
  }

  function closeFind() {
    // The keys go back to the page.
    if (document.activeElement === input) input.blur();
    bar.hidden = true;
    find({ clear: true });
    requestAnimationFrame(() => syncBounds());
  }

  input.addEventListener("input", () => find({ text: input.value }));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      find({ text: input.value, forward: !e.shiftKey, findNext: true });
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeFind();
    }
  });
  $("#find-next").addEventListener("click", () => find({ text: input.value, forward: true, findNext: true }));
  $("#find-prev").addEventListener("click", () => find({ text: input.value, forward: false, findNext: true }));
  $("#find-close").addEventListener("click", () => closeFind());

  return { find, openFind, closeFind };
}
