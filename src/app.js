// The main window's page: its interface language first (its look is set from the head by
// look.js), then the rest of the page (main-window.js and the feature modules it imports), so
// that the page's load does not wait for the modules and the dictionary is asked for before they
// run. The modules' own top-level code thus runs with the interface language already in place.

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

// What every section may use (main-window.js's `ui`); the tests reach the page through it.
export const { ui } = await import("./main-window.js");
