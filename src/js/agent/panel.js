// The agent side panel: builds the agent and its tools, takes the user's messages (a slash
// command or a task), draws every panel event, asks the confirmation cards, and offers stop and
// new chat. The chat history records what it draws; the composer's files are files.js's.

import { Channel } from "../shared/bridge.js";
import { Agent } from "./agent.js";
import { errorText } from "../shared/error-text.js";
import { BrowserTools, tabForModel } from "./tools.js";
import { runCommand } from "./commands.js";
import { buildToolSets } from "./tool-modules.js";
import { InfraTools } from "./infra-tools.js";
import { ActionGuard } from "./guard.js";
import { chatRead, seenInChat } from "./read.js";
import { argsText, confirmView, modelLine, resultText, stepOutcome, toolLabel } from "./labels.js";
import { sentFile, setupFiles } from "./files.js";
import { setupHistory } from "./history.js";

const EXAMPLES = [
  "Найди последние новости о фреймворке Qt и кратко перескажи их",
  "Что открыто во вкладках? Сделай сводку",
  "Найди на этой странице все упоминания цены",
  "Покажи картинки с этой страницы",
];

export function setupAgentPanel(ui) {
  const { $, el, t, msg, zarn, state, toast } = ui;
  const sidebar = $("#sidebar");
  const toggle = $("#toggle-sidebar");
  const list = $("#messages");
  const composer = $("#composer");
  const prompt = $("#prompt");
  const sendBtn = $("#send");
  const stopBtn = $("#stop");
  const status = $("#agent-status");
  const isPhone = () => window.__VK_MOBILE === true || ui.isPhone?.() === true;

  const answers = new Map();
  const steps = new Map();
  let pending = null;

  const panel = {};

  // ---- tools and the agent

  // Whether a slash command runs: the pictures it shows are the ones it read from the page, at
  // the user's own word.
  let commandRuns = false;
  const tools = new BrowserTools({
    zarn,
    onImages: (images) => onAgentEvent(commandRuns ? { type: "images", images, command: true } : { type: "images", images }),
    msg,
  });
  const signedIn = () => !!(state.infra?.configured && state.profile?.signedIn);
  const services = buildToolSets({ zarn, confirm: confirmAction, infra: () => state.infra, signedIn, t, msg });
  const guard = new ActionGuard({ zarn, tools, confirm: confirmAction, t });
  const agent = new Agent({
    settings: () => state.settings || {},
    tools,
    services,
    infra: ui.infraTools || new InfraTools({ zarn, confirm: confirmAction, t }),
    guard,
    emit: (ev, record) => onAgentEvent(ev, record),
    context: async () => {
      const active = state.tabs.find((tab) => tab.active);
      const browserState = {};
      if (active) browserState.active_tab = tabForModel(active, msg);
      browserState.tab_count = state.tabs.length;
      browserState.infrastructure_host = state.infra?.host || null;
      browserState.interface_language = window.vkI18n?.lang || "ru";
      return browserState;
    },
    llm: zarn.llm,
    Channel,
    t,
  });

  // ---- messages

  // Answer text waits a frame's time: a burst of text events is rendered once. A timer rather
  // than an animation frame, so that a hidden window still gets its text. Other messages come one
  // at a time and are drawn at once.
  const DRAW_EVERY_MS = 16;
  const texts = new Map(); // answer block → the text it is to show
  let drawTimer = 0;

  function draw() {
    clearTimeout(drawTimer);
    drawTimer = 0;
    for (const [block, text] of texts) {
      block.innerHTML = window.renderMarkdown(text);
      const pictures = block.querySelectorAll("button.md-img-load");
      if (!pictures.length) continue;
      const read = chatRead(agent.messages, guard.pages);
      for (const load of pictures) {
        if (!seenInChat(read, load.dataset.src)) load.replaceWith(addressOnly(load.dataset.src));
      }
    }
    texts.clear();
  }

  // A picture the panel does not fetch: only an address seen as it is in what the agent read
  // (a page's pictures, search results) is loaded. Any other address the model gives could carry
  // what it read to a site of the page's choosing; it is shown as text.
  const addressOnly = (address) => el("span", { class: "img-address" }, address);

  function drawSoon() {
    if (!drawTimer) drawTimer = setTimeout(draw, DRAW_EVERY_MS);
  }

  // The list follows its end while the user has left it there. It scrolls when a size observer
  // sees a message grow or come: observers run after the frame's layout, so following costs no
  // layout of its own, at most once per frame however many changes came. A user who scrolled up to
  // read stays where they are until they scroll back down.
  let atEnd = true;
  // Where the list's own last scroll left it, until the scroll event of that move has come: a
  // user who comes back to the same place later is the user's move.
  let ownTop = -1;
  function follow() {
    const before = list.scrollTop;
    list.scrollTop = list.scrollHeight;
    // A follow that did not move the list brings no scroll event to wait for.
    ownTop = list.scrollTop !== before ? list.scrollTop : -1;
  }
  const sizes = new ResizeObserver(() => {
    if (atEnd) follow();
  });
  // The list itself is watched too: it stays at its end when the composer grows.
  sizes.observe(list);
  // Only the user's own wheel, touch, keys or pointer (the scroll bar) can take the list from its
  // end. The engine moves the list too, while older blocks are drawn near the view and their real
  // heights replace the estimated ones; those moves are not the user's.
  let userMoved = false;
  for (const type of ["wheel", "touchmove", "keydown", "pointerdown"]) {
    list.addEventListener(type, () => {
      userMoved = true;
    }, { passive: true });
  }
  const scrollToEnd = () => {
    atEnd = true;
    userMoved = false;
    if (drawTimer) draw();
    follow();
  };
  list.addEventListener("scroll", () => {
    // Text drawn between the list's own scroll and this event does not count as the user's move.
    if (list.scrollTop === ownTop) {
      ownTop = -1;
      return;
    }
    if (!userMoved) return;
    atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    if (atEnd) userMoved = false;
  });

  // Older messages move into blocks of GROUP: a block out of sight is skipped whole by layout,
  // paint and the visibility checks, where every message on its own would cost them in each frame.
  const GROUP = 10;
  let loose = 0; // messages after the last block

  // The welcome block is the list's only child while it is there.
  const welcomeShown = () => {
    const first = list.firstElementChild;
    return first?.classList.contains("welcome") ? first : null;
  };

  function appendToList(block) {
    welcomeShown()?.remove();
    list.append(block);
    sizes.observe(block);
    loose += 1;
    if (loose < 2 * GROUP) return;
    const oldest = [];
    for (const child of list.children) {
      if (!child.classList.contains("msg-group")) oldest.push(child);
      if (oldest.length === GROUP) break;
    }
    const group = el("div", { class: "msg-group" });
    list.insertBefore(group, oldest[0]);
    group.append(...oldest);
    for (const block of oldest) sizes.unobserve(block);
    sizes.observe(group);
    loose -= GROUP;
  }

  function welcome() {
    return el("div", { class: "welcome" },
      el("p", {}, el("b", {}, t("Я работаю с вашими вкладками:")), " ",
        t("ищу в интернете, открываю и переключаю вкладки, читаю страницы, нахожу на них нужное и показываю картинки.")),
      el("div", { class: "examples" }, ...EXAMPLES.map((text) => el("button", {
        type: "button",
        class: "example",
        onclick: () => {
          prompt.value = t(text);
          submit();
        },
      }, t(text)))),
      el("p", { class: "hint" }, t("Команды без модели:"), " ", el("code", {}, "/help")));
  }

  function addMessage(kind, content) {
    const block = el("div", { class: "msg " + kind });
    if (typeof content === "string") block.textContent = content;
    else if (content) block.append(content);
    // The user's own message and a card that waits for the user bring the list to its end.
    if (kind === "user" || kind === "confirm") {
      atEnd = true;
      userMoved = false;
    }
    appendToList(block);
    return block;
  }

  function onText(ev) {
    let block = answers.get(ev.id);
    if (!block) {
      block = addMessage("assistant");
      answers.set(ev.id, block);
    }
    texts.set(block, ev.text);
    drawSoon();
  }

  const MARKS = { running: "\u2026", ok: "\u2713", declined: "\u00D7", error: "!" };
  // A step that did not do its work says so in words too, not by its mark's colour alone.
  const OUTCOMES = { declined: "Отменено", error: "Ошибка" };

  function onToolEvent(ev) {
    let step = steps.get(ev.id);
    if (!step) {
      const mark = el("span", { class: "mark" });
      const body = el("pre", {});
      const outcome = el("span", { class: "outcome", hidden: true });
      const label = toolLabel(ev.name, ev.args, t);
      const block = el("details", { class: "msg tool" },
        el("summary", {}, mark, el("span", { class: "label" }, services.label(ev.name, ev.args) || label), outcome),
        body);
      appendToList(block);
      step = { block, mark, body, outcome };
      steps.set(ev.id, step);
    }
    const end = stepOutcome(ev);
    step.block.className = "msg tool " + end;
    step.mark.textContent = MARKS[end];
    step.outcome.textContent = OUTCOMES[end] ? t(OUTCOMES[end]) : "";
    step.outcome.hidden = !OUTCOMES[end];
    if (ev.status === "error") step.body.textContent = msg(String(ev.error ?? ""));
    else if (ev.status === "ok") step.body.textContent = typeof ev.resultText === "string" ? ev.resultText : resultText(ev.result);
    else step.body.textContent = argsText(ev.args);
  }

  // `command`: the pictures of a slash command, which it read from the page itself.
  function onImages(images, command = false) {
    if (!Array.isArray(images) || !images.length) return;
    const read = chatRead(agent.messages, guard.pages);
    const grid = el("div", { class: "img-grid" }, ...images.map((img) => {
      const caption = typeof img.caption === "string" ? img.caption : "";
      // Only a web picture opens as a tab: an inline one (a "data:" address, which may be a
      // document with scripts of its own) is shown here and nowhere else.
      const web = /^https?:/i.test(img.url);
      if (web && !command && !seenInChat(read, img.url)) {
        const figure = el("figure", { class: "unloaded", title: caption || img.url }, addressOnly(img.url));
        if (caption) figure.append(el("figcaption", {}, caption));
        return figure;
      }
      const figure = el("figure", web
        ? { title: caption || img.url, onclick: () => zarn.tabs.create(img.url, true, true) }
        : { title: caption });
      const picture = el("img", { src: img.url, alt: caption, loading: "lazy", referrerpolicy: "no-referrer" });
      picture.addEventListener("error", () => figure.remove());
      figure.append(picture);
      if (caption) figure.append(el("figcaption", {}, caption));
      return figure;
    }));
    addMessage("assistant", grid);
  }

  function setBusy(on) {
    // A turn that ends has its whole answer on the screen when the stop button goes.
    if (!on && drawTimer) draw();
    state.busy = !!on;
    stopBtn.hidden = !on;
    sendBtn.disabled = !!on;
    status.textContent = on ? t("Zarn работает…") : "";
  }

  // The record of the turn that runs (an agent turn or a slash command), null while idle: the
  // pictures that a tool shows come without one and belong to it.
  let running = null;
  const ENDINGS = new Set(["done", "stopped", "error"]);

  // `origin` is the record of the turn that sent the event. A turn that began before a new chat
  // still ends after it: its last events go to the chat it began in, never on the screen.
  function onAgentEvent(ev, origin) {
    // A step's result is shown and recorded as the same text: it is built once.
    if (ev?.type === "tool" && ev.status === "ok" && typeof ev.resultText !== "string") {
      ev = { ...ev, resultText: resultText(ev.result) };
    }
    const from = origin ?? running;
    if (ev?.type === "start") running = from ?? agent.messages;
    if (from && from !== agent.messages) {
      history.recordLate(ev, from);
      if (ENDINGS.has(ev?.type) && from === running) {
        running = null;
        setBusy(false);
      }
      return;
    }
    if (ENDINGS.has(ev?.type)) {
      running = null;
      // The answer is whole on the screen by the time the panel says the turn is over.
      if (drawTimer) draw();
    }
    history.record(ev);
    switch (ev?.type) {
      case "start":
        setBusy(true);
        break;
      case "text":
        onText(ev);
        break;
      case "tool":
        onToolEvent(ev);
        break;
      case "images":
        onImages(ev.images, ev.command === true);
        break;
      case "error":
        addMessage("error", msg(String(ev.error ?? "")));
        setBusy(false);
        break;
      case "stopped":
        addMessage("note", t("Остановлено."));
        setBusy(false);
        break;
      case "done":
        setBusy(false);
        break;
      default:
        break;
    }
  }

  // Links in answers never navigate this page: web addresses open as tabs, nothing else does.
  list.addEventListener("click", (e) => {
    const load = e.target.closest?.("button.md-img-load");
    if (load) {
      const img = seenInChat(chatRead(agent.messages, guard.pages), load.dataset.src)
        ? el("img", { src: load.dataset.src, alt: load.textContent, loading: "lazy", referrerpolicy: "no-referrer" })
        : addressOnly(load.dataset.src);
      load.replaceWith(img);
      return;
    }
    const link = e.target.closest?.("a[href]");
    if (!link) return;
    e.preventDefault();
    const href = link.getAttribute("href");
    if (/^https?:/i.test(href)) zarn.tabs.create(href, true, true);
  });
  list.addEventListener("auxclick", (e) => {
    if (e.target.closest?.("a[href]")) e.preventDefault();
  });

  // ---- confirmation cards

  // A card answers only a deliberate act on it. It takes the focus from nothing (the user may be
  // typing in a page, the address bar or the composer as it comes). A click counts only when the
  // pointer came onto its button after the card appeared and the press began ARM_MS after that:
  // a press already under way, or a pointer that a page has the user pressing on one spot as the
  // card comes under it, never lands on it; such a pointer has to move off the button and back.
  // A key (Enter, Space) counts only once the user has moved the focus to the card ARM_MS after
  // it appeared. The program's own scripted clicks are no user's input and count at once.
  const ARM_MS = 800;

  // Where the pointer was last seen over this page (`away` once it left the page), undefined
  // while it has not been seen: then it may have been anywhere, the card's buttons included.
  let pointer;
  function onPointer(e) {
    if (!e.isTrusted) return;
    const was = pointer;
    if (e.type === "pointerout") {
      if (e.relatedTarget || !pointer) return;
      pointer = { ...pointer, away: true };
    } else {
      pointer = { x: e.clientX, y: e.clientY, away: false };
    }
    pending?.pointer?.(e, was, pointer);
  }
  for (const type of ["pointerover", "pointermove", "pointerdown", "pointerup", "pointerout"]) {
    document.addEventListener(type, onPointer, true);
  }

  const over = (node, at) => {
    if (!at || at.away) return false;
    const r = node.getBoundingClientRect();
    return at.x >= r.left && at.x < r.right && at.y >= r.top && at.y < r.bottom;
  };

  function confirmAction(request) {
    cancelConfirm();
    const view = confirmView(request, t);
    return new Promise((resolve) => {
      let block = null;
      const shown = performance.now();
      const armed = (at) => at - shown >= ARM_MS;
      let focusedAt = -Infinity; // when the focus last came to the card, while it stays there
      const buttons = el("div", { class: "confirm-buttons" });
      const answer = (ok) => {
        if (!pending || pending.block !== block) return; // a card no longer pending
        pending = null;
        for (const entry of arming.values()) clearTimeout(entry.timer);
        buttons.replaceChildren(el("span", { class: "answer" }, ok ? t("Подтверждено") : t("Отменено")));
        block.classList.add(ok ? "approved" : "declined");
        resolve(ok);
      };
      // Per button: when the pointer came onto it (the event's time), and whether the press
      // that makes the coming click began long enough after that.
      const arming = new Map();
      const deliberate = (e, entry) => {
        if (!e.isTrusted) return true;
        // A click from the keyboard has no pointer presses (`detail` 0).
        return e.detail > 0 ? entry.press : armed(focusedAt);
      };
      const button = (cls, label, ok) => {
        const entry = { came: null, timer: 0, press: false };
        const node = el("button", {
          type: "button",
          class: cls,
          onclick: (e) => {
            if (deliberate(e, entry)) answer(ok);
          },
        }, label);
        node.addEventListener("pointerdown", (e) => {
          if (e.isTrusted) entry.press = entry.came !== null && e.timeStamp - entry.came >= ARM_MS;
        });
        arming.set(node, entry);
        return node;
      };
      buttons.append(button("btn", t("Отмена"), false), button("btn primary", t("Выполнить"), true));
      const content = document.createDocumentFragment();
      content.append(el("div", { class: "confirm-title" }, view.title));
      if (view.what) content.append(el("div", { class: "confirm-what" }, view.what));
      if (view.details) content.append(el("pre", { class: "confirm-details" }, view.details));
      content.append(buttons);
      block = addMessage("confirm", content);
      // The buttons look ready once they take the user's input.
      setTimeout(() => block.classList.add("armed"), ARM_MS);
      block.addEventListener("focusin", () => {
        if (focusedAt === -Infinity) focusedAt = performance.now();
      });
      block.addEventListener("focusout", (e) => {
        if (!block.contains(e.relatedTarget)) focusedAt = -Infinity;
      });
      // The pointer came onto a button when it moved there from off it (or from another part of
      // the screen) after the card appeared; a button that moves under a pointer at rest, or a
      // pointer that presses where it already was, comes onto nothing.
      const pointerMoved = (e, was, now) => {
        for (const [node, entry] of arming) {
          if (!over(node, now)) {
            entry.came = null;
            clearTimeout(entry.timer);
            node.classList.remove("ready");
            continue;
          }
          if (entry.came !== null || !was || e.timeStamp < shown) continue;
          if (was.x === now.x && was.y === now.y) continue;
          if (!was.away && over(node, was)) continue;
          entry.came = e.timeStamp;
          entry.timer = setTimeout(() => node.classList.add("ready"), ARM_MS);
        }
      };
      pending = { block, answer, pointer: pointerMoved };
    });
  }

  function cancelConfirm() {
    pending?.answer(false);
  }

  // ---- sending

  // The composer grows with its text up to 200 px. Measuring means setting the height to auto
  // for a moment, which lays the whole panel out again, the chat's list with it; a key that adds
  // text without adding a line changes nothing, so text that only grew is measured again only
  // when it no longer fits. Anything else (a deletion, a replaced selection, a cleared box, a
  // box that has changed width since) is measured at once.
  let measured = null; // the text and width the height was last measured for
  function grewOnly(before, after) {
    if (after.length < before.length) return false;
    let head = 0;
    while (head < before.length && before[head] === after[head]) head += 1;
    let tail = 0;
    while (tail < before.length - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail += 1;
    return head + tail === before.length;
  }

  function autosize() {
    const text = prompt.value;
    const fits = measured !== null && grewOnly(measured.text, text) && prompt.scrollHeight <= prompt.clientHeight
      && prompt.clientWidth === measured.width;
    measured = { text, width: prompt.clientWidth };
    if (fits) return;
    prompt.style.height = "auto";
    prompt.style.height = Math.min(prompt.scrollHeight + 2, 200) + "px";
  }

  async function sendToAgent(text, files = []) {
    const line = String(text ?? "").trim();
    if (!line && !files.length) return;
    const origin = agent.messages;
    const emit = (ev) => onAgentEvent(ev, origin);
    if (line.startsWith("/")) {
      emit({ type: "start" });
      commandRuns = true;
      try {
        await runCommand(line, tools, emit, { t });
      } catch (e) {
        emit({ type: "error", error: errorText(e) });
      } finally {
        commandRuns = false;
      }
      emit({ type: "done" });
      return;
    }
    try {
      await agent.send(line, files);
    } catch (e) {
      emit({ type: "error", error: errorText(e) });
      emit({ type: "done" });
    }
  }

  function submit() {
    const text = prompt.value.trim();
    const command = text.startsWith("/");
    const ready = command ? [] : files.ready();
    if (!text && !ready.length) return;
    if (state.busy || (!command && files.reading())) return;
    history.closeHistory();
    history.startChat(text || ready.map((f) => f.name).join(", "));
    const sent = ready.map(sentFile);
    history.record({ type: "user", text, files: sent });
    addMessage("user", files.userContent(text, sent));
    prompt.value = "";
    autosize();
    if (ready.length) files.clear();
    return sendToAgent(text, ready);
  }

  composer.addEventListener("submit", (e) => {
    e.preventDefault();
    submit();
  });
  prompt.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    submit();
  });
  prompt.addEventListener("input", autosize);
  stopBtn.addEventListener("click", () => {
    cancelConfirm();
    agent.stop();
  });

  // ---- new chat, open and close

  function clear() {
    answers.clear();
    steps.clear();
    texts.clear();
    loose = 0;
    atEnd = true;
    userMoved = false;
    sizes.disconnect();
    sizes.observe(list);
    list.replaceChildren();
  }

  function newChat() {
    cancelConfirm();
    if (agent.busy) agent.stop();
    history.forget();
    agent.reset();
    clear();
    addMessage("note", t("Новый диалог. Напишите задачу или /help."));
    history.closeHistory();
    prompt.focus();
  }

  function setSidebar(open, save = true) {
    state.sidebarOpen = !!open;
    sidebar.classList.toggle("hidden", !open);
    toggle.classList.toggle("on", !!open);
    toggle.classList.toggle("pressed", !!open);
    if (save) zarn.settings.update({ sidebarOpen: !!open });
    if (isPhone()) {
      ui.coverView?.("sidebar", !!open);
      ui.redraw.mobile?.();
    }
    requestAnimationFrame(() => ui.syncBounds?.());
    if (open) prompt.focus();
  }

  function renderModel() {
    $("#sb-model").textContent = modelLine(state.settings, t);
  }

  toggle.addEventListener("click", () => setSidebar(!state.sidebarOpen));
  $("#sidebar-close").addEventListener("click", () => setSidebar(false));
  $("#chat-reset").addEventListener("click", () => newChat());
  $("#hist-new").addEventListener("click", () => newChat());

  const files = setupFiles({ $, el, t, msg, toast, zarn, isPhone });
  Object.assign(panel, {
    agent, tools, files, addMessage, onToolEvent, onImages, onAgentEvent, setBusy, clear, scrollToEnd,
  });
  const history = setupHistory({ ui, panel });

  list.replaceChildren(welcome());
  ui.redraw.model = renderModel;
  ui.redraw.agentPanel = () => {
    const shown = welcomeShown();
    if (shown) shown.replaceWith(welcome());
    if (state.busy) status.textContent = t("Zarn работает…");
    if (history.shown()) history.renderHistory();
  };
  ui.onStart(() => {
    setSidebar(isPhone() ? false : state.settings?.sidebarOpen !== false, false);
    renderModel();
  });

  return {
    agent, tools, services, history, files,
    setSidebar, sendToAgent, onAgentEvent, addMessage, onToolEvent, onImages,
    confirmAction, cancelConfirm, renderModel, setBusy, newChat,
  };
}
