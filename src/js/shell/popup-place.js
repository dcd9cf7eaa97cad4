// Where the UI page opens a popup, and when a click on a popup's button must not open it.

export const POPUP_WIDTH = {
  notifications: 380,
  profile: 300,
  translate: 420,
  password: 360,
  voice: 400,
  appmenu: 380,
};

export const REOPEN_GUARD_MS = 300;

export function expectedHeight(kind) {
  return kind === "translate" ? 360 : 460;
}

// r: the anchor button's rectangle; edge: the toolbar's edge when the anchor is inside the
// toolbar, else "top"; innerWidth/innerHeight: the UI page's viewport.
export function placePopup(kind, r, edge, innerWidth, innerHeight) {
  const width = Math.min(POPUP_WIDTH[kind], innerWidth - 8);
  const height = expectedHeight(kind);
  const clampX = (x) => Math.max(4, Math.min(x, innerWidth - width - 2));
  let x = clampX(r.right + 6 - width);
  let y = r.bottom + 2;
  let up = false;
  if (edge === "bottom") {
    y = r.top - 2;
    up = true;
  } else if (edge === "left" || edge === "right") {
    x = clampX(edge === "left" ? r.right + 6 : r.left - width - 6);
    y = Math.max(4, Math.min(r.top, innerHeight - height - 4));
  }
  return { kind, x, y, width, height, up };
}

// What a click on the button of `kind` does with the page's popup record: "close" the open
// one, "ignore" the click whose press already closed it (the popup went with the focus after the
// press began), or "open". A popup that closed before the press, by its own item say, is opened
// again however soon the click comes.
export function clickAction(record, kind, now) {
  if (record.kind === kind) return "close";
  if (record.closedKind === kind && now - record.closedAt < REOPEN_GUARD_MS
    && !(record.pressedAt > record.closedAt)) return "ignore";
  return "open";
}

// The UI page's side of the popups: `openPopup` (kind, anchor button, options) and the record of
// the open popup. env: { $, zarn, now }; `document` and `window` are the page's.
export function setupPopups({ $, zarn, now = () => Date.now() }) {
  const popup = { kind: "", anchor: null, closedAt: 0, closedKind: "", pressedAt: 0 };
  // Popups on record that an opening replaces: the native side closes each of them, and their
  // "popup:closed" must not wipe out the record of the popup that took their place.
  let replaced = 0;

  function toolbarEdge(anchor) {
    const bar = $("#toolbar");
    if (!bar || !bar.contains(anchor)) return "top";
    return $("#app")?.dataset.tbPos || "top";
  }

  function forget() {
    popup.anchor?.classList.remove("pressed");
    popup.kind = "";
    popup.anchor = null;
  }

  // A click (toggle, the default) opens, closes or is ignored as `clickAction` says; any other
  // request ({ toggle: false }) opens the popup afresh, in place of an open one of the same kind.
  async function openPopup(kind, button, { toggle = true } = {}) {
    if (toggle) {
      const action = clickAction(popup, kind, now());
      if (action === "close") return zarn.popup.close();
      if (action === "ignore") return;
    }
    if (popup.kind) replaced += 1;
    // A button switched off in the toolbar settings is not rendered.
    const anchor = button && button.offsetParent !== null ? button : $("#address-form");
    const p = placePopup(kind, anchor.getBoundingClientRect(), toolbarEdge(anchor),
      window.innerWidth, window.innerHeight);
    popup.anchor?.classList.remove("pressed");
    popup.kind = kind;
    popup.anchor = anchor;
    anchor.classList.add("pressed");
    try {
      await zarn.popup.open(kind, p.x, p.y, p.width, p.height, p.up);
    } catch (e) {
      // Nothing opened, so no "popup:closed" will come: the next click must open again.
      if (popup.kind === kind && popup.anchor === anchor) forget();
      throw e;
    }
  }

  zarn.popup.onClosed(() => {
    if (replaced > 0) {
      replaced -= 1;
      return;
    }
    popup.closedAt = now();
    popup.closedKind = popup.kind;
    forget();
  });

  // Presses on this page outside the popup's button close it; presses elsewhere close it
  // through the popup page's loss of focus.
  document.addEventListener("mousedown", (e) => {
    popup.pressedAt = now();
    if (popup.kind && !popup.anchor?.contains(e.target)) zarn.popup.close();
  }, true);

  return { popup, openPopup };
}
