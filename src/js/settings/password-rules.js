// Small rules of the saved-password views, shared by the main page and the popup card.

// A site as the pane shows it: its origin without the web schemes.
export function siteOf(origin) {
  return String(origin ?? '').replace(/^https?:\/\//, '');
}

// Bullets that stand for the offered password: as many as its characters, 6 to 16.
export function bulletCount(length) {
  const n = Number.isFinite(length) ? Math.floor(length) : 0;
  return Math.min(16, Math.max(6, n));
}

// Entrance delay of the pane's n-th row; rows after the tenth come in together.
export function rowDelay(index) {
  return 30 * Math.min(index, 10);
}

// Where the passwords are kept, as the user's system is named in the user agent.
export function storageHint(userAgent) {
  return String(userAgent ?? '').includes('Windows')
    ? 'Пароли хранятся только на этом компьютере и зашифрованы для вашей учётной записи Windows.'
    : 'Пароли хранятся только на этом компьютере, в файле, доступном лишь вашему пользователю.';
}

// The text a decision leaves for the toast: the command's answer or its failure.
export function decisionText(outcome) {
  if (typeof outcome === 'string') return outcome;
  if (outcome && typeof outcome === 'object' && typeof outcome.message === 'string') return outcome.message;
  return outcome == null ? '' : String(outcome);
}

// The page a save card asks about, from a tab list ({tabs, activeId}): the active tab and
// whether it is loading; null without one.
export function cardPage(update) {
  const id = update?.activeId ?? null;
  const tab = Array.isArray(update?.tabs) ? update.tabs.find((t) => t?.id === id) : null;
  return tab ? { id, loading: tab.loading === true } : null;
}

// Whether the card opened on `page` goes with a new tab list: its page is left when another
// tab is shown, its tab closes, or its tab starts loading another page.
export function cardPageLeft(page, update) {
  if (!page) return false;
  const now = cardPage(update);
  return !now || now.id !== page.id || (now.loading && !page.loading);
}
