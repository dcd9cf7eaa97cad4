// Pure rules of the notification bell and list, shared by the main page and the popup.

// The service kind of an item to its picture in the "icons" folder.
export const SERVICE_ICONS = {
  mail: "mirelo_mail.svg",
  contacts: "mirelo_contacts.svg",
  messenger: "mirelo_messenger.svg",
  organizer: "mirelo_organizer.svg",
  storage: "mirelo_storage.svg",
};

export const MAX_LISTED = 50;

export function serviceIcon(service) {
  return Object.prototype.hasOwnProperty.call(SERVICE_ICONS, service)
    ? SERVICE_ICONS[service] : "mirelo_notification.svg";
}

// The badge's text: "99+" above 99.
export function badgeText(n) {
  return n > 99 ? "99+" : String(n);
}

// What the bell shows for the page state: hidden unless signed in; the count and the title.
// t: the dictionary lookup with placeholders.
export function bellView(state, t) {
  const signedIn = state.infra?.configured === true && state.profile?.signedIn === true;
  const raw = Number(state.notifications);
  const n = signedIn && Number.isFinite(raw) ? raw : 0;
  let title = t("Уведомления");
  if (!signedIn) title = t("Уведомления (войдите в инфраструктуру)");
  else if (n > 0) title = t("Уведомления: {0} непрочитанных", n);
  return { hidden: !signedIn, count: n, badge: badgeText(n), showBadge: n > 0, title };
}

// The count chip of the list: hidden for 0 or none, "99+" above 99.
export function chipView(count) {
  const n = typeof count === "number" ? count : null;
  return { hidden: !n, text: n == null ? "" : badgeText(n) };
}
