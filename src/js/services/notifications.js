// The notification bell of the toolbar: hidden unless signed in, a badge with the unread count
// and a click that opens the "notifications" popup under it.
import { bellView } from "./notif-rules.js";

export function setupNotifications(ui) {
  const { $, t, state } = ui;
  const bell = $("#notif");
  const badge = $("#notif-badge");

  function render() {
    const view = bellView(state, t);
    bell.hidden = view.hidden;
    if (view.showBadge && badge.textContent !== view.badge) {
      // Replays the pop animation.
      badge.classList.remove("pop");
      void badge.offsetWidth;
      badge.classList.add("pop");
    }
    badge.hidden = !view.showBadge;
    badge.textContent = view.badge;
    bell.title = view.title;
    if (ui.isPhone?.()) ui.redraw.phoneToolbar?.();
  }

  bell.addEventListener("click", (e) => ui.openPopup("notifications", e.currentTarget));
  ui.onCommand("notifications", () => {
    if (!bell.hidden && ui.popup.kind !== "notifications") ui.openPopup("notifications", bell);
  });
  ui.redraw.bell = render;
  return { render };
}
