// Find in page: the bar of the main window. The page function that searches the active tab's
// page and marks what it found is shared with the agent's tools.

import { findInPage } from "../shared/find-in-page.js";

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
