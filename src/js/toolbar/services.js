// The pinned infrastructure services on the toolbar: pinned ones as buttons, the others in a
// drawer behind an arrow; a right click pins or unpins a service.

import { togglePin } from "./rules.js";

// Gives the context `drawServices`.
export function pinnedServices(c) {
  const { h } = c;
  const { $, el, t, zarn } = h;
  let lastServicesKey = "";

  function drawServices() {
    const box = $("#services");
    const settings = h.getSettings() || {};
    const tb = c.current();
    const list = h.services().filter((s) => !tb.hiddenServices.includes(s.id));
    const pinned = Array.isArray(settings.pinnedServices) ? settings.pinnedServices : ["dashboard"];
    const key = JSON.stringify([list.map((s) => [s.id, s.url, s.title]), pinned, window.vkI18n?.lang]);
    const open = settings.servicesOpen === true;
    if (key !== lastServicesKey) {
      lastServicesKey = key;
      box.replaceChildren();
      const drawer = el("div", { class: "svc-drawer" });
      for (const svc of list) {
        const isPinned = pinned.includes(svc.id);
        const btn = el("button", {
          type: "button",
          class: "icon-btn svc",
          title: `${svc.title} — ${svc.url || ""}\n${t(isPinned ? "Правый щелчок: открепить" : "Правый щелчок: закрепить на панели")}`,
          onclick: () => zarn.infra.open(svc.id),
          oncontextmenu: (e) => {
            e.preventDefault();
            pin(svc);
          },
        }, h.serviceIcon(svc));
        (isPinned ? box : drawer).append(btn);
      }
      if (drawer.children.length) {
        const arrow = el("button", { type: "button", class: "icon-btn svc-arrow", onclick: () => {
          const now = !(h.getSettings()?.servicesOpen === true);
          box.classList.toggle("open", now);
          arrow.title = t(now ? "Свернуть сервисы" : "Показать все сервисы");
          h.setSettings({ ...h.getSettings(), servicesOpen: now });
          zarn.settings.update({ servicesOpen: now }).catch(() => {});
        } }, el("span", { text: "›" }));
        arrow.title = t(open ? "Свернуть сервисы" : "Показать все сервисы");
        box.append(drawer, arrow);
      }
    }
    box.classList.toggle("open", open);
    box.hidden = list.length === 0;
  }

  async function pin(svc) {
    const settings = h.getSettings() || {};
    const pinned = Array.isArray(settings.pinnedServices) ? settings.pinnedServices : ["dashboard"];
    const next = togglePin(h.services(), pinned, svc.id);
    h.setSettings({ ...settings, pinnedServices: next });
    drawServices();
    h.toast?.(t(next.includes(svc.id) ? "{0} закреплён на панели" : "{0} откреплён", svc.title));
    const s = await zarn.settings.update({ pinnedServices: next });
    if (s) h.setSettings(s);
  }

  return { drawServices };
}
