// What the tab strip and the agent's tab tools both say of a tab.

// A tab that shows one of the program's start pages (or nothing yet).
export function isStartPage(url) {
  return !url || url === "about:blank" || /\/(newtab|first-page)\.html/.test(url);
}

// The title text a tab shows; start-page titles arrive as Russian source texts.
export function tabTitle(tab, msg) {
  if (isStartPage(tab.url)) return msg(tab.title || "Новая вкладка");
  return tab.title || tab.url;
}
