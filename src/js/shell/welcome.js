// The first-start screen: what the app is, then language, theme and tab style, then colours,
// new-tab background and search engine, then the infrastructure configuration. Every choice
// is drawn at once; the look is saved when a step is left.

export const LOOK = ["theme", "tabStyle", "chromeStyle", "accent", "newtabBg"];
export const LAST = 3;

// What the footer shows on a step.
export function stepView(step, configured) {
  const last = step === LAST;
  return {
    back: step > 0,
    skip: last && !configured,
    main: !last || configured,
    mainText: step === 0 ? "Начать настройку" : last ? "Начать работу" : "Далее",
    focus: last && !configured ? "import" : "main",
  };
}

export const clampStep = (n) => Math.max(0, Math.min(LAST, n | 0));

// The label of a language in the list: its own name, with the English one when they differ.
export function languageLabel(lang) {
  return lang.english && lang.english !== lang.name ? `${lang.name} (${lang.english})` : lang.name;
}

export function setupWelcome(h) {
  const { $, $$, el, t, zarn, state } = h;
  const root = $("#welcome");
  const theme = () => window.vkTheme;
  let step = 0;
  let open = false;
  let draft = {};
  let done = null;
  let importing = false;

  const configured = () => state.infra?.configured === true;

  function fillDraft() {
    const s = state.settings || {};
    const defaults = theme()?.DEFAULTS || {};
    draft = { searchEngine: s.searchEngine };
    for (const k of LOOK) draft[k] = s[k] || defaults[k];
  }

  function buildChoices() {
    const langSel = $("#wl-language", root);
    const langs = window.vkI18n?.LANGUAGES || [];
    const current = state.settings?.language || "en";
    langSel.replaceChildren(...langs.map((l) => el("option", { value: l.code, text: languageLabel(l) })));
    langSel.value = langs.some((l) => l.code === current) ? current : "en";

    const searchSel = $("#wl-search", root);
    const engines = state.settings?.searchEngines || [];
    searchSel.replaceChildren(...engines.map((e) => el("option", { value: e.id, text: e.title })));
    if (draft.searchEngine) searchSel.value = draft.searchEngine;

    const sw = $("#wl-swatches", root);
    const accents = theme()?.ACCENTS || [];
    sw.replaceChildren(
      ...accents.map((a) => {
        const b = el("button", { type: "button", class: "wl-swatch", "data-accent": a.colour || a.color, title: t(a.name) });
        b.style.background = a.colour || a.color;
        return b;
      }),
      el("label", { class: "wl-swatch custom", title: t("Свой цвет") },
        el("input", { type: "color", id: "wl-custom" })),
    );
  }

  // The window's caption buttons lie over the screen: while it is open they take its look, not
  // the one of the tab strip beneath it.
  function captionLook(look) {
    const caption = document.getElementById("winctl");
    if (!caption) return;
    caption.classList.toggle("theme-scope", !!look);
    if (look) {
      theme()?.apply(look, caption, true);
      return;
    }
    for (const a of ["data-theme", "data-chrome", "data-tabs", "style"]) caption.removeAttribute(a);
  }

  function drawDraft() {
    const look = { ...draft };
    const resolved = theme()?.resolvedTheme?.(look.theme) || "light";
    const explicit = { ...look, theme: resolved };
    theme()?.apply(explicit, root, true);
    captionLook(explicit);
    const preview = $(".wl-preview", root);
    theme()?.applyNewtab?.(explicit, preview);
    root.dataset.newtab = look.newtabBg || "";
    preview.dataset.newtab = look.newtabBg || "";
    for (const seg of $$(".wl-seg", root))
      for (const b of seg.querySelectorAll("button")) b.classList.toggle("sel", draft[seg.dataset.key] === b.dataset.value);
    const accent = String(draft.accent || "").toLowerCase();
    let known = false;
    for (const b of $$(".wl-swatch[data-accent]", root)) {
      const on = b.dataset.accent.toLowerCase() === accent;
      known ||= on;
      b.classList.toggle("sel", on);
    }
    const custom = $("#wl-custom", root);
    if (/^#[0-9a-f]{6}$/.test(accent)) custom.value = accent;
    custom.parentElement.classList.toggle("sel", !known);
    const engine = (state.settings?.searchEngines || []).find((e) => e.id === draft.searchEngine);
    $("#wl-pv-addr", root).textContent = engine?.host || engine?.title || "";
  }

  function go(n) {
    step = clampStep(n);
    for (const sec of $$(".wl-step", root)) {
      const on = Number(sec.dataset.step) === step;
      if (on && sec.hidden) {
        sec.hidden = false;
        sec.classList.remove("enter");
        void sec.offsetWidth;
        sec.classList.add("enter");
      } else if (!on) sec.hidden = true;
    }
    $$(".wl-steps li", root).forEach((li, i) => {
      li.classList.toggle("done", i < step);
      li.classList.toggle("on", i === step);
    });
    $$(".wl-dots i", root).forEach((d, i) => d.classList.toggle("on", i === step));
    const view = stepView(step, configured());
    if (step === LAST) drawConfig();
    $("#wl-back", root).hidden = !view.back;
    $("#wl-skip", root).hidden = !view.skip;
    const main = $("#wl-next", root);
    main.hidden = !view.main;
    main.textContent = t(view.mainText);
    const focus = view.focus === "import" ? $("#wl-import", root) : main;
    focus.focus({ preventScroll: true });
  }

  function drawConfig() {
    const ok = $("#wl-ok", root);
    const btn = $("#wl-import", root);
    if (configured()) {
      ok.textContent = t("Инфраструктура подключена: {0}", state.infra.host || "");
      ok.hidden = false;
      btn.textContent = t("Выбрать другой файл");
      btn.classList.remove("primary");
    } else {
      ok.hidden = true;
      btn.textContent = t("Выбрать файл конфигурации");
      btn.classList.add("primary");
    }
  }

  async function saveLook() {
    const patch = { searchEngine: draft.searchEngine };
    for (const k of LOOK) patch[k] = draft[k];
    const s = await zarn.settings.update(patch);
    state.settings = s;
    h.applyLook?.(s);
  }

  async function finish() {
    await saveLook();
    state.settings = await zarn.settings.update({ welcomeDone: true });
    root.classList.add("leaving");
    setTimeout(() => {
      root.hidden = true;
      root.classList.remove("leaving");
      document.body.classList.remove("welcome-open");
      captionLook(null);
      open = false;
      h.coverView("welcome", false);
      const cb = done;
      done = null;
      cb?.();
    }, 220);
  }

  async function next() {
    if (step === LAST) return finish();
    if (step !== 0) await saveLook();
    go(step + 1);
  }

  root.addEventListener("click", async (e) => {
    const seg = e.target.closest(".wl-seg button");
    if (seg) {
      draft[seg.parentElement.dataset.key] = seg.dataset.value;
      drawDraft();
      return;
    }
    const swatch = e.target.closest(".wl-swatch[data-accent]");
    if (swatch) {
      draft.accent = swatch.dataset.accent;
      drawDraft();
    }
  });
  root.addEventListener("input", (e) => {
    if (e.target.id === "wl-custom") {
      draft.accent = e.target.value;
      drawDraft();
    }
  });
  root.addEventListener("change", async (e) => {
    if (e.target.id === "wl-search") {
      draft.searchEngine = e.target.value;
      drawDraft();
    } else if (e.target.id === "wl-language") {
      await h.setLanguage?.(e.target.value);
      window.vkI18n?.apply(root);
      buildChoices();
      drawDraft();
      go(step);
    }
  });
  root.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !open) return;
    if (e.target.closest("select, button, input[type=color]")) return;
    e.preventDefault();
    if (!$("#wl-next", root).hidden) next();
  });
  $("#wl-next", root).addEventListener("click", () => next());
  $("#wl-back", root).addEventListener("click", () => go(step - 1));
  $("#wl-skip", root).addEventListener("click", () => finish());
  $("#wl-import", root).addEventListener("click", async () => {
    if (importing) return;
    importing = true;
    const btn = $("#wl-import", root);
    btn.disabled = true;
    try {
      await h.importConfig();
    } finally {
      importing = false;
      btn.disabled = false;
      if (open && step === LAST) go(LAST);
    }
  });
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
    if (open) drawDraft();
  });

  function show(callback) {
    done = callback || null;
    fillDraft();
    window.vkI18n?.apply(root);
    buildChoices();
    drawDraft();
    document.body.classList.add("welcome-open");
    h.coverView("welcome", true);
    root.hidden = false;
    open = true;
    go(0);
  }

  return {
    get open() { return open; },
    get step() { return step; },
    show,
    refresh() {
      if (open && step === LAST) go(LAST);
    },
  };
}
