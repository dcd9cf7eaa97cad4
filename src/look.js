// The main window's look (theme, accent, styles), set from the head of the page so that its
// first style pass and first frame already have it.
if (window.vkTheme) vkTheme.apply(window.__VK_APPEARANCE || {});

// The page's markup holds the Russian source texts: until its own language is in place
// (app.js), the page is not drawn, so that its first frame is already in that language.
{
  const language = (window.__VK_APPEARANCE || {}).language;
  if (language !== "ru") {
    document.documentElement.dataset.i18n = "pending";
    // Its dictionary is asked for now, while the rest of the page is still being read.
    window.vkI18n?.fetchDict(language);
  }
}
