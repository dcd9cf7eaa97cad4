// The first page: its texts in the language its query names; the import link is handled by
// the program when the tab is about to load it.
async function start() {
  const language = new URLSearchParams(location.search).get('language') || 'en';
  try {
    await window.vkI18n.load(language);
    window.vkI18n.apply(document.body);
  } finally {
    // Drawn from now on: its texts are in the page's language (first-page.css).
    document.documentElement.dataset.i18n = 'ready';
  }
}

start();
