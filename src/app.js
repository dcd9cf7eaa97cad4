// The main window's page: its interface language first (its look is set from the head by
// look.js, which also asks for the dictionary), then the window is shown, then the rest of the
// page (main-window.js and the feature modules it imports) loads while the window draws, so the
// modules' own top-level code runs with the interface language already in place.

import { zarn } from "./js/shared/bridge.js";

const appearance = window.__VK_APPEARANCE || {};
try {
  if (window.vkI18n) {
    await vkI18n.load(appearance.language);
    vkI18n.apply(document.body);
  }
} finally {
  delete document.documentElement.dataset.i18n;
}
if (window.__VK_PRIVATE === true) document.body.classList.add("private");
// The window shows its interface while the rest of the page loads: the ready call shows it, and
// main-window.js takes its answer. Once the shown window has drawn, the program makes the first
// tab, whose page would otherwise hold that frame back; but not before this page has loaded:
// the first tab gives the profile its user agent, and the engine loads a page that is loading at
// that moment again from its start. The feature modules go on loading meanwhile.
zarn.ready().catch(() => {});
(document.readyState === "complete"
  ? Promise.resolve()
  : new Promise((loaded) => addEventListener("load", loaded, { once: true })))
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => zarn.drawn().catch(() => {}))));

// What every section may use (main-window.js's `ui`); the tests reach the page through it.
export const { ui } = await import("./main-window.js");
