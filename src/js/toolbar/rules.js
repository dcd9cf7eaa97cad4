// The toolbar's rules: its items, the normal form of the setting, and the order changes that
// moving, dragging and switching make. Plain functions, so that they can be checked without a
// page.

export const DIVIDER = "|";

export const ITEMS = [
  { id: "back", name: "Назад", el: "#back" },
  { id: "forward", name: "Вперёд", el: "#forward" },
  { id: "reload", name: "Обновить", el: "#reload" },
  { id: "home", name: "Домашняя страница", el: "#home" },
  { id: "address", name: "Адресная строка", el: "#address-form", fixed: true },
  { id: "notif", name: "Уведомления", el: "#notif", note: "Видны после входа в инфраструктуру" },
  { id: "services", name: "Сервисы инфраструктуры", el: "#services", note: "Видны, когда подключён конфиг инфраструктуры" },
  { id: "profile", name: "Профиль инфраструктуры", el: "#profile" },
  { id: "zarn", name: "Панель Zarn", el: "#toggle-sidebar" },
  { id: "studio", name: "Tessary Studio", el: "#studio-btn", note: "Видна, когда студия установлена" },
  { id: "history", name: "История", el: "#history-btn" },
  { id: "downloads", name: "Загрузки", el: "#downloads-btn", note: "Видна, когда есть загрузки" },
  { id: "settings", name: "Настройки приложения", el: "#app-settings", fixed: true },
];

// Buttons that can be switched off but not moved.
export const SWITCHES = [
  { id: "translate", name: "Перевод страницы", el: "#translate" },
  { id: "voice", name: "Синхронный перевод", el: "#voice" },
  { id: "newtab", name: "Кнопка новой вкладки", el: "#newtab" },
];

export const DEFAULT_LAYOUT = [
  "back", "forward", "reload", "home", "address", "notif", "services", DIVIDER,
  "profile", "zarn", "studio", "history", "downloads", "settings",
];

export const POSITIONS = ["top", "bottom", "left", "right"];

const ITEM_IDS = new Set(ITEMS.map((i) => i.id));
export const isFixed = (id) => ITEMS.some((i) => i.id === id && i.fixed);

export function normalizePosition(position) {
  return POSITIONS.includes(position) ? position : "top";
}

// Known ids once each, dividers only between items, and items added in later versions put
// back next to their neighbour of the default layout.
export function normalizeLayout(saved) {
  const source = Array.isArray(saved) && saved.length > 0 ? saved : DEFAULT_LAYOUT;
  const out = [];
  const seen = new Set();
  for (const id of source) {
    if (id === DIVIDER) out.push(id);
    else if (ITEM_IDS.has(id) && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  }
  DEFAULT_LAYOUT.forEach((id, i) => {
    if (id === DIVIDER || seen.has(id)) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = out.indexOf(DEFAULT_LAYOUT[j]);
      if (DEFAULT_LAYOUT[j] !== DIVIDER && k >= 0) {
        at = k + 1;
        break;
      }
    }
    out.splice(at, 0, id);
    seen.add(id);
  });
  const tidy = [];
  for (const id of out) {
    if (id === DIVIDER && (tidy.length === 0 || tidy[tidy.length - 1] === DIVIDER)) continue;
    tidy.push(id);
  }
  while (tidy[tidy.length - 1] === DIVIDER) tidy.pop();
  return tidy;
}

// `entries` are the toolbar's children in order, each {divider, shown}; the answer says for
// each entry whether it shows. A divider shows only with a shown button before it (since
// the last shown divider) and another one after it.
export function tidyDividers(entries) {
  const result = entries.map((e) => !e.divider && e.shown);
  let buttonSince = false;
  entries.forEach((e, i) => {
    if (!e.divider) {
      if (e.shown) buttonSince = true;
      return;
    }
    const after = entries.slice(i + 1).some((x) => !x.divider && x.shown);
    result[i] = buttonSince && after;
    if (result[i]) buttonSince = false;
  });
  return result;
}

// Where "Добавить разделитель" puts a divider: the last place between two items that are not
// dividers; -1 when there is none.
export function dividerSlot(layout) {
  for (let i = layout.length - 1; i >= 1; i--)
    if (layout[i] !== DIVIDER && layout[i - 1] !== DIVIDER) return i;
  return -1;
}

// The toolbar setting with every field in its normal form.
export function readToolbar(settings) {
  const tb = settings?.toolbar || {};
  return {
    position: normalizePosition(tb.position),
    layout: normalizeLayout(tb.layout),
    hidden: Array.isArray(tb.hidden) ? [...tb.hidden] : [],
    hiddenServices: Array.isArray(tb.hiddenServices) ? [...tb.hiddenServices] : [],
  };
}

// The new pinned list in the configuration's order.
export function togglePin(services, pinned, id) {
  const set = new Set(pinned);
  if (set.has(id)) set.delete(id);
  else set.add(id);
  return services.map((s) => s.id).filter((s) => set.has(s));
}

// Moves the entry at `from` so that it stands before the entry now at `before` (the end when
// `before` is the length).
export function moveEntry(layout, from, before) {
  const out = [...layout];
  const [entry] = out.splice(from, 1);
  out.splice(before > from ? before - 1 : before, 0, entry);
  return out;
}

// An entry dragged off the toolbar: a divider leaves the order, an item that is not fixed is
// switched off and keeps its place; fixed items stay.
export function dropEntry(tb, index) {
  const id = tb.layout[index];
  if (id === DIVIDER) return { ...tb, layout: tb.layout.filter((_, i) => i !== index) };
  if (isFixed(id) || tb.hidden.includes(id)) return tb;
  return { ...tb, hidden: [...tb.hidden, id] };
}

// The edge nearest to a point, measured in fractions of the area below the tab strip.
export function nearestEdge(x, y, area) {
  const fx = (x - area.left) / area.width;
  const fy = (y - area.top) / area.height;
  const d = { top: fy, bottom: 1 - fy, left: fx, right: 1 - fx };
  return POSITIONS.reduce((best, p) => (d[p] < d[best] ? p : best), "top");
}

// The miniature's scale: the room it has (its width less 18 px) over the items' widths plus
// 4 px each, kept within 0.5 and 1.
export function miniScale(width, itemWidths) {
  const total = itemWidths.reduce((sum, w) => sum + w + 4, 0);
  if (total <= 0) return 1;
  return Math.min(1, Math.max(0.5, (width - 18) / total));
}

// A new order of the entries the miniature shows (`order`: their layout indices) applied to the
// whole layout: an entry it leaves out stays right after the shown entry it followed (at the
// front when none came before it); shown entries missing from `order` are removed.
export function mergeShownOrder(layout, shown, order) {
  const shownSet = new Set(shown);
  const lead = [];
  const groups = new Map();
  let group = lead;
  layout.forEach((id, i) => {
    if (shownSet.has(i)) {
      group = [id];
      groups.set(i, group);
    } else group.push(id);
  });
  return [...lead, ...order.flatMap((i) => groups.get(i) || [])];
}

// Where a dragged entry goes among the others: before the first whose middle lies past the
// pointer (the vertical middle in a column); `mids` are the others' middles in order.
export function insertionIndex(mids, pointer) {
  const i = mids.findIndex((m) => m > pointer);
  return i < 0 ? mids.length : i;
}

export const POSITION_NAMES = { top: "Сверху", bottom: "Снизу", left: "Слева", right: "Справа" };
