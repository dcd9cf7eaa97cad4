// The main window's look (theme, accent, styles), set from the head of the page so that its
// first style pass and first frame already have it.
if (window.vkTheme) vkTheme.apply(window.__VK_APPEARANCE || {});
