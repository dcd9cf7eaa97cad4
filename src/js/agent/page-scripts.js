// Page functions of the agent's browser tools. None of them runs in this page: each travels as
// source text into a tab (through `tab_eval`), after `installHelpers`, so every function is
// self-contained and uses only the page's own objects and the helpers in `window.__zarn`.
// Messages they throw are read by the model, so they are English.

export { findInPage } from "../shared/find-in-page.js";

export function installHelpers() {
  if (window.__zarn) return true;
  const INTERACTIVE = [
    "a[href]", "button", 'input:not([type="hidden"])', "select", "textarea",
    '[role="button"]', '[role="link"]', '[role="checkbox"]', '[role="radio"]', '[role="tab"]',
    '[role="menuitem"]', '[role="option"]', '[role="switch"]', "summary",
    '[contenteditable="true"]', '[contenteditable=""]',
  ].join(", ");
  const SENSITIVE = /pass|pwd|secret|token|otp|cvv|cvc|card|iban|ssn|pin\b/i;
  const clean = (s) => String(s == null ? "" : s).replace(/\s+/g, " ").trim();
  const cut = (s, n) => (s.length > n ? s.slice(0, n) + "\u2026" : s);
  const rendered = (node) => (node ? node.innerText || node.textContent || "" : "");

  function isVisible(el) {
    if (!(el instanceof HTMLElement)) return false;
    const cs = getComputedStyle(el);
    if (cs.display === "none" || cs.visibility === "hidden" || cs.opacity === "0") return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  function inViewport(el) {
    const r = el.getBoundingClientRect();
    return r.bottom >= 0 && r.top <= innerHeight && r.right >= 0 && r.left <= innerWidth;
  }

  const FIELDS = ["INPUT", "SELECT", "TEXTAREA"];

  function nameOf(el) {
    const take = (s) => {
      const c = clean(s);
      return c ? cut(c, 80) : "";
    };
    let name = take(el.getAttribute("aria-label"));
    if (name) return name;
    const labelledBy = clean(el.getAttribute("aria-labelledby")).split(" ")[0];
    if (labelledBy) {
      name = take(rendered(document.getElementById(labelledBy)));
      if (name) return name;
    }
    if (FIELDS.includes(el.tagName)) {
      let label = null;
      if (el.id) label = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (!label) label = el.closest("label");
      name = take(label ? label.textContent : "");
      if (name) return name;
    }
    if (el.tagName !== "INPUT") {
      name = take(el.textContent);
      if (name) return name;
    } else {
      const type = (el.getAttribute("type") || "text").toLowerCase();
      const v = ["submit", "button", "reset"].includes(type) ? el.value : "";
      name = take(v) || take(el.getAttribute("placeholder")) || take(el.getAttribute("alt")) || take(type);
      if (name) return name;
    }
    const img = el.querySelector("img[alt]");
    name = img ? take(img.getAttribute("alt")) : "";
    if (name) return name;
    const title = clean(el.getAttribute("title"));
    return title || el.tagName.toLowerCase();
  }

  function roleOf(el) {
    const role = el.getAttribute("role");
    if (role) return role;
    const tag = el.tagName;
    if (tag === "A") return "link";
    if (tag === "BUTTON") return "button";
    if (tag === "INPUT") {
      const type = (el.getAttribute("type") || "text").toLowerCase();
      if (type === "checkbox" || type === "radio") return type;
      if (["submit", "button", "reset"].includes(type)) return "button";
      return "input";
    }
    if (tag === "SELECT") return "select";
    if (tag === "TEXTAREA") return "textarea";
    if (el.isContentEditable) return "contenteditable";
    return tag.toLowerCase();
  }

  function mainText() {
    const main = document.querySelector('main, [role="main"]');
    if (main) return clean(rendered(main));
    const articles = document.querySelectorAll("article");
    if (articles.length === 1) return clean(rendered(articles[0]));
    let best = null;
    let bestScore = 0;
    for (const node of document.querySelectorAll("section, div")) {
      const paragraphs = node.querySelectorAll("p").length;
      if (paragraphs < 2) continue;
      const score = rendered(node).length * Math.min(paragraphs, 5);
      if (!best || score > bestScore) {
        best = node;
        bestScore = score;
      }
    }
    if (best) return clean(rendered(best));
    return clean(rendered(document.body));
  }

  // Numbers are given on first sight and never reused within the document.
  let next = 1;
  const numbers = new WeakMap();
  const elements = new Map();
  function idOf(el) {
    let n = numbers.get(el);
    if (n === undefined) {
      n = next++;
      numbers.set(el, n);
      elements.set(n, new WeakRef(el));
    }
    return n;
  }
  function find(n) {
    const ref = elements.get(Number(n));
    const el = ref ? ref.deref() : undefined;
    return el && el.isConnected ? el : null;
  }

  Object.defineProperty(window, "__zarn", {
    value: Object.freeze({
      INTERACTIVE, SENSITIVE, clean, cut, isVisible, inViewport, nameOf, roleOf, mainText, idOf, find,
    }),
    configurable: true,
  });
  return true;
}

export function snapshot(args) {
  const z = window.__zarn;
  const maxChars = args && args.maxChars != null ? args.maxChars : 6000;
  const maxItems = args && args.maxItems != null ? args.maxItems : 120;
  const DIALOG = '[role="dialog"],[aria-modal="true"],dialog[open]';
  const visible = Array.from(document.querySelectorAll(z.INTERACTIVE)).filter(z.isVisible);
  const rows = visible.map((el, order) => ({
    el, order, dialog: el.closest(DIALOG) ? 1 : 0, view: z.inViewport(el) ? 1 : 0,
  }));
  rows.sort((a, b) => b.dialog - a.dialog || b.view - a.view || a.order - b.order);
  const taken = rows.slice(0, maxItems);
  const lines = taken.map(({ el, view }) => {
    let line = "[" + z.idOf(el) + "] " + z.roleOf(el) + ' "' + z.nameOf(el) + '"';
    if (el.tagName === "A" && el.hasAttribute("href")) {
      try {
        const u = new URL(el.getAttribute("href"), location.href);
        line += " -> " + (u.origin === location.origin ? u.pathname + u.search : u.host + u.pathname);
      } catch (e) {
        // an address that does not parse adds nothing
      }
    }
    if (["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) {
      const type = (el.getAttribute("type") || "").toLowerCase();
      if (el.tagName === "INPUT" && (type === "checkbox" || type === "radio")) {
        line += el.checked ? " (checked)" : " (unchecked)";
      } else if (el.value) {
        const keys = [el.getAttribute("name"), el.id, el.getAttribute("autocomplete")].join(" ");
        const hidden = type === "password" || z.SENSITIVE.test(keys);
        line += ' value="' + (hidden ? "\u2022\u2022\u2022\u2022" : z.cut(z.clean(el.value), 60)) + '"';
      }
    }
    if (el.disabled === true) line += " (disabled)";
    if (!view) line += " (offscreen)";
    return line;
  });
  const text = z.mainText();
  return {
    url: location.href,
    title: document.title,
    ready: document.readyState,
    scroll: {
      y: Math.round(scrollY),
      height: document.documentElement.scrollHeight,
      viewport: innerHeight,
    },
    text: text.slice(0, maxChars),
    textTruncated: Math.max(0, text.length - maxChars),
    elements: lines,
    elementsDropped: visible.length - taken.length,
  };
}

export function clickElement(args) {
  const z = window.__zarn;
  const id = args && args.id;
  const el = z.find(id);
  if (!el) throw new Error("Element [" + id + "] not found; take a new snapshot");
  const link = el.closest("a[href]");
  if (link && link.hasAttribute("target")) {
    const target = link.getAttribute("target").toLowerCase();
    // A page click there would meet the pop-up blocker: the tools open the tab themselves.
    if (!["_self", "_parent", "_top"].includes(target) && /^https?:/.test(link.href)) {
      return { clicked: id, name: z.nameOf(el), newTab: link.href };
    }
  }
  el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  el.focus({ preventScroll: true });
  const r = el.getBoundingClientRect();
  const at = {
    bubbles: true, cancelable: true, view: window,
    clientX: r.left + r.width / 2, clientY: r.top + r.height / 2,
  };
  el.dispatchEvent(new PointerEvent("pointerdown", at));
  el.dispatchEvent(new MouseEvent("mousedown", at));
  el.dispatchEvent(new PointerEvent("pointerup", at));
  el.dispatchEvent(new MouseEvent("mouseup", at));
  el.click();
  return { clicked: id, name: z.nameOf(el) };
}

export function typeText(args) {
  const z = window.__zarn;
  const id = args && args.id;
  const text = String(args && args.text != null ? args.text : "");
  const replace = !(args && args.replace === false);
  const submit = !!(args && args.submit);
  const el = z.find(id);
  if (!el) throw new Error("Element [" + id + "] not found; take a new snapshot");
  el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  el.focus();
  const fire = (type) => el.dispatchEvent(new Event(type, { bubbles: true }));
  if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") {
    // The prototype's setter, so that page frameworks watching the property notice.
    const proto = el.tagName === "INPUT" ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, replace ? text : el.value + text);
    fire("input");
    fire("change");
  } else if (el.tagName === "SELECT") {
    const option = Array.from(el.options).find((o) => o.value === text || o.label.trim() === text);
    if (!option) throw new Error('Option "' + text + '" not found');
    el.value = option.value;
    fire("change");
  } else if (el.isContentEditable) {
    if (replace) document.execCommand("selectAll");
    document.execCommand("insertText", false, text);
  } else {
    throw new Error("Element [" + id + "] is not editable");
  }
  if (submit) {
    const form = el.form || el.closest("form");
    if (form) {
      if (typeof form.requestSubmit === "function") form.requestSubmit();
      else form.submit();
    } else {
      for (const type of ["keydown", "keypress", "keyup"]) {
        el.dispatchEvent(new KeyboardEvent(type, {
          key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true,
        }));
      }
    }
  }
  return { typed: id, submitted: submit };
}

export function scrollPage(args) {
  const direction = (args && args.direction) || "down";
  const step = Math.round(innerHeight * 0.85);
  const height = () => document.documentElement.scrollHeight;
  if (direction === "top") scrollTo({ top: 0, behavior: "instant" });
  else if (direction === "bottom") scrollTo({ top: height(), behavior: "instant" });
  else if (direction === "up") scrollBy({ top: -step, behavior: "instant" });
  else scrollBy({ top: step, behavior: "instant" });
  return { y: Math.round(scrollY), height: height() };
}

export function getText(args) {
  const z = window.__zarn;
  const selector = args && args.selector;
  const maxChars = args && args.maxChars != null ? args.maxChars : 12000;
  const nodes = selector ? Array.from(document.querySelectorAll(selector)) : [document.body];
  if (selector && !nodes.length) throw new Error("Nothing matches selector " + selector);
  const text = nodes
    .map((n) => z.clean((n && (n.innerText || n.textContent)) || ""))
    .join("\n\n");
  return { text: text.slice(0, maxChars), truncated: Math.max(0, text.length - maxChars) };
}

export function findText(args) {
  const z = window.__zarn;
  const query = String(args && args.query != null ? args.query : "");
  const limit = args && args.limit != null ? args.limit : 15;
  const context = args && args.context != null ? args.context : 120;
  const text = z.clean(document.body ? document.body.innerText : "");
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  let total = 0;
  const windows = [];
  if (needle) {
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
      total += 1;
      const start = Math.max(0, at - context);
      const end = Math.min(text.length, at + needle.length + context);
      const last = windows[windows.length - 1];
      if (last && start <= last.end) last.end = Math.max(last.end, end);
      else if (windows.length < limit) windows.push({ start, end });
    }
  }
  const matches = windows.map(({ start, end }) =>
    (start > 0 ? "\u2026" : "") + text.slice(start, end) + (end < text.length ? "\u2026" : ""));
  return { query, total, matches };
}

export function listImages(args) {
  const z = window.__zarn;
  const limit = args && args.limit != null ? args.limit : 20;
  const minSize = args && args.minSize != null ? args.minSize : 80;
  const seen = new Set();
  const found = [];
  for (const img of Array.from(document.images)) {
    const url = img.currentSrc || img.src;
    if (!url || seen.has(url) || url.startsWith("data:image/svg")) continue;
    const width = img.naturalWidth || img.width;
    const height = img.naturalHeight || img.height;
    if (width < minSize || height < minSize) continue;
    seen.add(url);
    const figure = img.closest("figure");
    const caption = figure ? figure.querySelector("figcaption") : null;
    const alt = [img.getAttribute("alt"), caption ? caption.textContent : "", img.getAttribute("title")]
      .map(z.clean).find((s) => s) || "";
    found.push({ url, alt, width, height });
  }
  for (const meta of Array.from(document.querySelectorAll('meta[property="og:image"], meta[name="twitter:image"]'))) {
    let url;
    try {
      url = new URL(meta.getAttribute("content") || "", location.href).href;
    } catch (e) {
      continue;
    }
    if (seen.has(url)) continue;
    seen.add(url);
    found.push({ url, alt: "og:image", width: 0, height: 0 });
  }
  found.sort((a, b) => b.width * b.height - a.width * a.height);
  return { total: found.length, images: found.slice(0, limit) };
}

export function searchResults(args) {
  const z = window.__zarn;
  const limit = args && args.limit != null ? args.limit : 10;
  const host = location.hostname;
  const results = [];
  const taken = new Set();

  function take(link, snippetEl) {
    if (!link) return;
    let address;
    try {
      const u = new URL(link.href);
      address = u.href;
      const uddg = u.searchParams.get("uddg");
      const q = u.searchParams.get("q");
      if (u.hostname.endsWith("duckduckgo.com") && uddg) address = uddg;
      else if (u.hostname.includes("google.") && u.pathname === "/url" && q) address = q;
    } catch (e) {
      return;
    }
    if (!/^https?:/.test(address) || taken.has(address)) return;
    const title = z.clean(link.innerText || link.textContent);
    if (!title) return;
    taken.add(address);
    const snippet = snippetEl ? z.cut(z.clean(snippetEl.innerText || snippetEl.textContent), 300) : "";
    results.push({ title: z.cut(title, 160), url: address, snippet });
  }

  function blocks(blockSel, linkSel, snippetSel) {
    for (const block of Array.from(document.querySelectorAll(blockSel))) {
      take(block.querySelector(linkSel), block.querySelector(snippetSel));
    }
  }

  if (host.includes("duckduckgo")) {
    blocks('.result, article[data-testid="result"]', 'a.result__a, a[data-testid="result-title-a"]',
      '.result__snippet, [data-result="snippet"]');
  } else if (host.includes("google")) {
    for (const heading of Array.from(document.querySelectorAll("#search a h3"))) {
      const block = heading.closest("[data-hveid], .g") || heading.parentElement;
      take(heading.closest("a"), block ? block.querySelector("[data-sncf], .VwiC3b") : null);
    }
  } else if (host.includes("bing")) {
    blocks("li.b_algo", "h2 a", ".b_caption p, p");
  } else if (host.includes("yandex") || host === "ya.ru" || host.endsWith(".ya.ru")) {
    blocks(".serp-item, li[data-cid]", "a.OrganicTitle-Link, h2 a, a.Link",
      ".OrganicTextContentSpan, .TextContainer, .Organic-ContentWrapper");
  }
  if (!results.length) {
    for (const heading of Array.from(document.querySelectorAll("a h2, a h3, h2 a, h3 a"))) {
      const link = heading.closest("a") || heading.querySelector("a");
      const block = link ? link.closest("li, article, div") : null;
      take(link, block ? block.querySelector("p") : null);
    }
  }
  return { url: location.href, results: results.slice(0, limit) };
}

export function pressKey(args) {
  const NAMES = {
    enter: "Enter", return: "Enter", esc: "Escape", escape: "Escape", tab: "Tab", space: " ",
    backspace: "Backspace", delete: "Delete", pagedown: "PageDown", pageup: "PageUp",
    home: "Home", end: "End", arrowdown: "ArrowDown", down: "ArrowDown", arrowup: "ArrowUp",
    up: "ArrowUp", arrowleft: "ArrowLeft", left: "ArrowLeft", arrowright: "ArrowRight",
    right: "ArrowRight",
  };
  const given = String(args && args.key != null ? args.key : "");
  const key = Object.prototype.hasOwnProperty.call(NAMES, given.toLowerCase())
    ? NAMES[given.toLowerCase()] : given;
  const active = document.activeElement;
  const target = active && active !== document.documentElement ? active : document.body;
  const single = key.length === 1;
  const code = single ? "Key" + key.toUpperCase() : key;
  const send = (type) => target.dispatchEvent(
    new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true }));
  const allowed = send("keydown");
  if (single || key === "Enter") send("keypress");
  send("keyup");
  if (!allowed) return { pressed: key, defaultPrevented: true };

  const tag = target.tagName;
  const editable = tag === "INPUT" || tag === "TEXTAREA" || target.isContentEditable;
  const step = Math.round(innerHeight * 0.85);
  const scroll = (top) => scrollBy({ top, behavior: "instant" });
  if (key === "Enter" && tag === "INPUT" && target.form) {
    if (typeof target.form.requestSubmit === "function") target.form.requestSubmit();
    else target.form.submit();
  } else if (key === "Enter" && (tag === "A" || tag === "BUTTON")) {
    target.click();
  } else if (key === "Tab") {
    const order = Array.from(document.querySelectorAll(
      'a[href],button,input,select,textarea,[tabindex]:not([tabindex="-1"])'))
      .filter((e) => !e.disabled && e.getClientRects().length > 0);
    const at = order.indexOf(target);
    const next = at < 0 ? order[0] : order[(at + 1) % order.length];
    if (next) next.focus();
  } else if (key === "Escape") {
    if (target.blur) target.blur();
  } else if (!editable && (key === "PageDown" || key === " ")) {
    scroll(step);
  } else if (!editable && key === "PageUp") {
    scroll(-step);
  } else if (!editable && key === "ArrowDown") {
    scroll(40);
  } else if (!editable && key === "ArrowUp") {
    scroll(-40);
  } else if (!editable && key === "Home") {
    scrollTo({ top: 0, behavior: "instant" });
  } else if (!editable && key === "End") {
    scrollTo({ top: document.documentElement.scrollHeight, behavior: "instant" });
  } else if (single && (tag === "INPUT" || tag === "TEXTAREA")) {
    let start = null;
    let end = null;
    try {
      start = target.selectionStart;
      end = target.selectionEnd;
    } catch (e) {
      // inputs such as e-mail and number keep no selection
    }
    const value = target.value;
    if (start == null || end == null) {
      start = value.length;
      end = value.length;
    }
    target.value = value.slice(0, start) + key + value.slice(end);
    try {
      target.setSelectionRange(start + 1, start + 1);
    } catch (e) {
      // as above
    }
    target.dispatchEvent(new Event("input", { bubbles: true }));
  }
  return { pressed: key };
}

// What an element of the latest snapshot is, for the user's card before the agent acts on it;
// null when the number names none.
export function describeElement(args) {
  const z = window.__zarn;
  const el = z.find(args && args.id);
  return el ? { role: z.roleOf(el), name: z.nameOf(el) } : null;
}
