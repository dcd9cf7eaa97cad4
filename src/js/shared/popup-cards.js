// Pure pieces of the popup cards: the icon table and the small text rules.

// 24 × 24 stroke drawings, as path lists.
export const ICONS = {
  refresh: ["M20 12a8 8 0 1 1-2.34-5.66", "M20 4v4h-4"],
  chevron: ["M9 6l6 6-6 6"],
  swap: ["M7 7h13l-4-4", "M17 17H4l4 4"],
  copy: ["M9 9h10v11H9z", "M5 15V4h10"],
  user: ["M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M4 21a8 8 0 0 1 16 0"],
  key: ["M8 19a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M11 12l8-8", "M16 7l2 2", "M14 9l2 2"],
  image: ["M4 5h16v14H4z", "M4 16l5-5 4 4 3-3 4 4", "M15 9h.01"],
  undo: ["M9 14L4 9l5-5", "M4 9h10a6 6 0 0 1 0 12h-3"],
  login: ["M14 4h5v16h-5", "M10 16l4-4-4-4", "M14 12H3"],
  logout: ["M10 4H5v16h5", "M16 16l4-4-4-4", "M20 12H9"],
  grid: ["M4 4h6v6H4z", "M14 4h6v6h-6z", "M4 14h6v6H4z", "M14 14h6v6h-6z"],
  file: ["M6 3h8l4 4v14H6z", "M14 3v4h4"],
  plug: ["M9 3v5", "M15 3v5", "M6 8h12v3a6 6 0 0 1-12 0z", "M12 17v4"],
  unplug: ["M9 3v5", "M15 3v5", "M6 8h12v3a6 6 0 0 1-12 0z", "M12 17v4", "M3 3l18 18"],
  headphones: ["M4 15v-3a8 8 0 0 1 16 0v3", "M4 15h3v5H4z", "M17 15h3v5h-3z"],
  gear: ["M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
    "M19 12l2-1-1-3-2 .3-1.3-1.3L17 5l-3-1-1 2h-2L10 4 7 5l.3 2L6 8.3 4 8l-1 3 2 1v0l-2 1 1 3 2-.3 1.3 1.3L7 19l3 1 1-2h2l1 2 3-1-.3-2 1.3-1.3 2 .3 1-3z"],
  palette: ["M12 3a9 9 0 1 0 0 18c1 0 1.5-.7 1.5-1.5 0-1.2-1-1.5-1-2.5s.8-1.5 1.8-1.5H17a4 4 0 0 0 4-4c0-4.7-4-8.5-9-8.5z",
    "M7.5 11h.01", "M10 7.5h.01", "M14.5 7.5h.01"],
  globe: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M3 12h18", "M12 3c2.5 3 2.5 15 0 18", "M12 3c-2.5 3-2.5 15 0 18"],
  translate: ["M4 6h9", "M8.5 4v2", "M6 6c1 4 4 7 7 8", "M11 6c-1 4-4 7-7 8", "M13 20l4-9 4 9", "M14.5 17h5"],
  star: ["M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z"],
  noise: ["M4 14v-4", "M8 17V7", "M12 20V4", "M16 17V7", "M20 14v-4"],
  update: ["M20 12a8 8 0 0 1-14.3 4.9", "M4 12a8 8 0 0 1 14.3-4.9", "M18 3v4h-4", "M6 21v-4h4"],
  history: ["M12 20a8 8 0 1 0-8-8", "M4 8v4h4", "M12 8v4l3 2"],
  download: ["M12 4v11", "M7 10l5 5 5-5", "M5 20h14"],
  toolbar: ["M3 5h18v5H3z", "M6 7.5h.01", "M10 7.5h.01", "M3 14h18", "M3 19h12"],
  sliders: ["M4 7h10", "M18 7h2", "M16 5v4", "M4 17h4", "M12 17h8", "M10 15v4"],
  wand: ["M4 20L15 9", "M14 4v3", "M19 9h-3", "M18 5l-2 2", "M10 5l1 1", "M18 13l1 1"],
  arrow: ["M5 12h14", "M13 6l6 6-6 6"],
  tab: ["M3 8h7l2-3h9v14H3z"],
  window: ["M3 5h18v14H3z", "M3 9h18"],
  incognito: ["M3 11h18", "M6 11l2-6h8l2 6", "M7 18a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z",
    "M17 18a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z", "M9.5 15.5h5"],
  trash: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v6", "M14 11v6"],
  zoom: ["M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z", "M16 16l5 5"],
  minus: ["M5 12h14"],
  plus: ["M12 5v14", "M5 12h14"],
  fullscreen: ["M4 9V4h5", "M15 4h5v5", "M20 15v5h-5", "M9 20H4v-5"],
  print: ["M7 9V4h10v5", "M5 9h14v7H5z", "M7 14h10v6H7z"],
  search: ["M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z", "M16 16l4 4"],
  link: ["M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1", "M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"],
  tools: ["M14 6a4 4 0 0 0 5 5l-8 8a2 2 0 0 1-3-3l8-8a4 4 0 0 0-2-2z"],
  code: ["M8 7l-5 5 5 5", "M16 7l5 5-5 5", "M14 4l-4 16"],
  info: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M12 11v6", "M12 7.5h.01"],
  exit: ["M10 4H5v16h5", "M15 8l4 4-4 4", "M19 12H9"],
};

// The profile's initials: the name, else the e-mail, else "?", split at white space, "@" and
// "."; the first letters of the first two parts, upper-cased.
export function initials(name, email) {
  const source = (name && String(name).trim()) || (email && String(email).trim()) || "?";
  const parts = source.split(/[\s@.]+/u).filter(Boolean);
  if (parts.length === 0) return "?";
  return parts.slice(0, 2).map((p) => Array.from(p)[0].toUpperCase()).join("");
}

// A zoom factor as the app menu shows it.
export function zoomPercent(factor) {
  return Math.round(factor * 100) + " %";
}
