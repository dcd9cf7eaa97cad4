// The page function of find in page: it searches the page it runs in and marks what it found.
// The find bar and the agent's browser tools both send it.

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
