// Slash commands: the browser tools run by hand from the agent panel, without a model. They
// speak to the panel with the same events as the agent loop.

import { errorText } from "../shared/error-text.js";

const HELP_TEXT = [
  "**Команды Zarn** (работают без модели):",
  "- `/search запрос` — поиск в интернете, результаты во вкладке и в чате",
  "- `/open адрес` — открыть адрес в новой вкладке",
  "- `/tabs` — список вкладок; `/tab N` — переключиться; `/close [N]` — закрыть",
  "- `/find текст` — найти текст на текущей странице",
  "- `/text [css-селектор]` — текст страницы или её части",
  "- `/snapshot` — структура страницы с номерами элементов",
  "- `/click N`, `/type N текст`, `/scroll down|up|top|bottom`",
  "- `/images [N]` — показать картинки со страницы",
  "- `/back`, `/forward`, `/reload`",
  "",
  "Без слеша сообщение уходит модели-агенту (нужен API-ключ в настройках).",
];

const SCROLL_DIRECTIONS = ["down", "up", "top", "bottom"];

const plainT = (s, ...v) => s.replace(/\{(\d+)\}/g, (m, n) => (n < v.length ? String(v[n]) : m));

// The help in the interface language as it is now, a line at a time.
export const HELP = (t = plainT) => HELP_TEXT.map((line) => (line ? t(line) : "")).join("\n");

// Page titles, snippets and addresses show literally inside a command's Markdown.
export const mdEscape = (text) => String(text ?? "").replace(/[[\]*_\x60]/g, (c) => "\\" + c);

// Event ids: "c" and the clock; two ids of one millisecond still differ.
let lastStamp = 0;
function stamp(now) {
  let n = now();
  if (n <= lastStamp) n = lastStamp + 1;
  lastStamp = n;
  return n;
}

// Runs one command line ("/word argument"). A failed tool call is shown as such and then fails
// the command with the same error.
export async function runCommand(line, tools, emit, { t = plainT, now = () => Date.now() } = {}) {
  const m = /^\/(\S*)\s*([\s\S]*)$/.exec(String(line ?? "").trim());
  const word = m ? m[1] : "";
  const arg = m ? m[2].trim() : "";

  const say = (text) => emit({ type: "text", id: "c" + stamp(now) + "t", text });
  async function call(name, args) {
    const id = "c" + stamp(now);
    emit({ type: "tool", id, name, args, status: "running" });
    try {
      const result = await tools.execute(name, args);
      emit({ type: "tool", id, name, args, status: "ok", result });
      return result;
    } catch (e) {
      const error = errorText(e);
      emit({ type: "tool", id, name, args, status: "error", error });
      throw e;
    }
  }

  switch (word) {
    case "help":
    case "?":
      return say(HELP(t));
    case "search":
    case "s": {
      if (!arg) return say(t("Укажите запрос: `/search что искать`"));
      const r = await call("web_search", { query: arg });
      const results = Array.isArray(r?.results) ? r.results : [];
      if (!results.length) return say(t("Результаты не распознаны — они открыты во вкладке."));
      return say(results.map((x, i) =>
        (i + 1) + ". [" + mdEscape(x.title) + "](" + x.url + ")" +
        (x.snippet ? "\n   " + mdEscape(x.snippet) : "")).join("\n"));
    }
    case "open":
    case "o":
      await call("browser_open_tab", { url: arg });
      return;
    case "tabs": {
      const r = await call("browser_list_tabs", {});
      const tabs = Array.isArray(r?.tabs) ? r.tabs : [];
      return say(tabs.map((tab) =>
        (tab.active ? "\u25B6" : "\u2022") + " **" + tab.tab_id + "** " + mdEscape(tab.title) +
        (tab.url ? " \u2014 " + mdEscape(tab.url) : "")).join("\n"));
    }
    case "tab":
      await call("browser_switch_tab", { tab_id: Number(arg) });
      return;
    case "close": {
      const n = Number(arg);
      const tabId = n ? n : await tools.activeId();
      await call("browser_close_tab", { tab_id: tabId });
      return;
    }
    case "find":
    case "f": {
      const r = await call("browser_find", { query: arg });
      if (!r?.total) return say(t("«{0}» на странице не найдено.", mdEscape(arg)));
      const quotes = (Array.isArray(r.matches) ? r.matches : []).map((s) => "> " + mdEscape(s));
      return say(t("Найдено совпадений: **{0}**", r.total) + "\n\n" + quotes.join("\n\n"));
    }
    case "text": {
      const args = { max_chars: 4000 };
      if (arg) args.selector = arg;
      const r = await call("browser_get_text", args);
      let text = mdEscape(r?.text);
      if (r?.truncated) text += "\n\n_" + t("…ещё {0} символов", r.truncated) + "_";
      return say(text);
    }
    case "snapshot": {
      const r = await call("browser_snapshot", { max_chars: 1500 });
      const lines = (Array.isArray(r?.elements) ? r.elements : []).slice(0, 60)
        .map((l) => "`" + String(l).replace(/\x60/g, "'") + "`");
      return say("**" + mdEscape(r?.title) + "**\n\n" + mdEscape(r?.text) + "\n\n" + lines.join("\n"));
    }
    case "click":
      await call("browser_click", { element: Number(arg) });
      return;
    case "type": {
      const parts = /^(\d+)\s+([\s\S]+)$/.exec(arg);
      if (!parts) return say(t("Формат: `/type N текст`"));
      await call("browser_type", { element: Number(parts[1]), text: parts[2], submit: false });
      return;
    }
    case "scroll": {
      const direction = arg || "down";
      if (!SCROLL_DIRECTIONS.includes(direction)) return say(t("Формат: `/scroll down|up|top|bottom`"));
      await call("browser_scroll", { direction });
      return;
    }
    case "images":
    case "img": {
      const n = Number(arg);
      const r = await call("browser_images", { limit: n > 0 ? n : 12 });
      const images = Array.isArray(r?.images) ? r.images : [];
      if (!images.length) return say(t("Подходящих картинок на странице нет."));
      await call("show_images", { images: images.map((i) => ({ url: i.url, caption: i.alt })) });
      return;
    }
    case "back":
    case "forward":
    case "reload":
      await call("browser_" + word, {});
      return;
    default:
      return say(t("Неизвестная команда `/{0}`.", mdEscape(word)) + " " + HELP(t));
  }
}
