import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";

import { BrowserTools, TOOL_DEFS, pageScript, tabForModel } from "../../src/js/agent/tools.js";

// A tab table behind the tab commands, and page functions answered by name.
function fakeBridge({ tabs = [], activeId = null, pages = {} } = {}) {
  const log = [];
  const table = { tabs: tabs.map((t) => ({ title: "", url: "", loading: false, ...t })), activeId };
  let next = 100;
  const zarn = {
    searchUrl: async (query) => "https://search.example/?q=" + encodeURIComponent(query),
    tabs: {
      list: async () => ({
        tabs: table.tabs.map((t) => ({ ...t, active: t.id === table.activeId })),
        activeId: table.activeId,
      }),
      create: async (url, active, resolve, opener) => {
        log.push(["create", url, active, resolve, ...(opener === undefined ? [] : [opener])]);
        const id = next++;
        table.tabs.push({ id, url: /^[a-z]+:/.test(url) ? url : "https://" + url, title: "T" + id, loading: true });
        if (active) table.activeId = id;
        return id;
      },
      activate: async (id) => {
        log.push(["activate", id]);
        if (!table.tabs.some((t) => t.id === id)) return false;
        table.activeId = id;
        return true;
      },
      close: async (id) => {
        log.push(["close", id]);
        table.tabs = table.tabs.filter((t) => t.id !== id);
        if (table.activeId === id) table.activeId = table.tabs.length ? table.tabs[0].id : null;
      },
      navigate: async (url, id, resolve) => log.push(["navigate", url, id, resolve]),
      nav: async (action, id) => log.push(["nav", action, id]),
      waitLoad: async (id, ms) => log.push(["wait", id, ms]),
      eval: async (id, script) => {
        // The page function follows the helpers in the script; its argument object follows it.
        const names = [...script.matchAll(/\(function (\w+)\(/g)].map((m) => m[1]);
        const name = names[1];
        const arg = JSON.parse(/\)\((\{.*?\})\); return JSON\.stringify/.exec(script)[1]);
        log.push(["eval", name, id, arg]);
        const page = pages[name];
        if (page === undefined) return null;
        try {
          return { ok: true, value: typeof page === "function" ? page(arg, id) : page };
        } catch (e) {
          return { ok: false, error: e.message };
        }
      },
    },
  };
  return { zarn, log, table };
}

const tab = (id, extra = {}) => ({ id, url: "https://a.example/" + id, title: "Tab " + id, ...extra });

test("nineteen definitions in their order, each a strict function schema", () => {
  assert.equal(TOOL_DEFS.length, 19);
  assert.deepEqual(TOOL_DEFS.map((d) => d.function.name).slice(0, 4),
    ["browser_list_tabs", "browser_open_tab", "browser_switch_tab", "browser_close_tab"]);
  assert.equal(TOOL_DEFS.at(-1).function.name, "browser_wait");
  for (const d of TOOL_DEFS) {
    assert.equal(d.type, "function");
    assert.equal(d.function.parameters.additionalProperties, false);
    for (const r of d.function.parameters.required) assert.ok(r in d.function.parameters.properties, d.function.name + " " + r);
  }
  const scroll = TOOL_DEFS.find((d) => d.function.name === "browser_scroll").function.parameters;
  assert.deepEqual(scroll.properties.direction.enum, ["up", "down", "top", "bottom"]);
});

test("tabs: open in the background, switch, close, navigate and history steps", async () => {
  const { zarn, log } = fakeBridge({ tabs: [tab(1), tab(2)], activeId: 1 });
  const tools = new BrowserTools({ zarn });

  const opened = await tools.execute("browser_open_tab", { url: "b.example", active: false });
  assert.deepEqual(opened, { tab_id: 100, url: "https://b.example", title: "T100" });
  assert.deepEqual(log.slice(0, 2), [["create", "b.example", false, false], ["wait", 100, 15000]]);

  await assert.rejects(tools.execute("browser_switch_tab", { tab_id: 99 }), /^Error: Tab 99 not found$/);
  assert.deepEqual(await tools.execute("browser_switch_tab", { tab_id: 2 }), { tab_id: 2, url: "https://a.example/2", title: "Tab 2" });

  assert.deepEqual(await tools.execute("browser_close_tab", { tab_id: 2 }), { closed: 2, active_tab_id: 1 });
  await assert.rejects(tools.execute("browser_close_tab", { tab_id: 2 }), /Tab 2 not found/);

  log.length = 0;
  await tools.execute("browser_navigate", { url: "c.example" });
  await tools.execute("browser_back", {});
  await tools.execute("browser_reload", { tab_id: 100 });
  assert.deepEqual(log, [
    ["navigate", "c.example", 1, false], ["wait", 1, 15000],
    ["nav", "back", 1], ["wait", 1, 15000],
    ["nav", "reload", 100], ["wait", 100, 15000],
  ]);

  const listed = await tools.execute("browser_list_tabs");
  assert.deepEqual(listed.tabs.map((t) => [t.tab_id, t.active]), [[1, true], [100, false]]);
});

test("start pages reach the model with their titles in the interface language", async () => {
  const english = { "Новая вкладка": "New tab", "Добро пожаловать": "Welcome" };
  const msg = (text) => english[text] ?? text;
  const { zarn } = fakeBridge({
    tabs: [
      { id: 1, url: "", title: "Новая вкладка" },
      { id: 2, url: "", title: "Добро пожаловать" },
      // A page of the web whose own title happens to be a source text keeps it.
      { id: 3, url: "https://a.example/", title: "Новая вкладка" },
      { id: 4, url: "", title: "velok://app/newtab.html", loading: true },
    ],
    activeId: 2,
  });
  const tools = new BrowserTools({ zarn, msg });
  const listed = await tools.execute("browser_list_tabs");
  assert.deepEqual(listed.tabs.map((t) => t.title), ["New tab", "Welcome", "Новая вкладка", "velok://app/newtab.html"]);
  assert.deepEqual(await tools.execute("browser_switch_tab", { tab_id: 1 }), { tab_id: 1, url: "", title: "New tab" });
  assert.deepEqual(await tools.execute("browser_wait", { ms: 1 }), { tab_id: 1, url: "", title: "New tab" });
  assert.deepEqual(tabForModel({ id: 5, url: "", title: "Добро пожаловать", active: true }, msg),
    { id: 5, url: "", title: "Welcome", active: true });
});

test("with no tab at all", async () => {
  const { zarn } = fakeBridge();
  const tools = new BrowserTools({ zarn });
  await assert.rejects(tools.execute("browser_snapshot", {}), /^Error: No active tab$/);
  await assert.rejects(tools.execute("web_search", { query: "x", new_tab: false }), /No active tab/);
  await assert.rejects(tools.execute("browser_fly", {}), /^Error: Unknown tool browser_fly$/);
});

test("web search opens the results page and reads it", async () => {
  const results = [{ title: "A", url: "https://a", snippet: "" }];
  const { zarn, log } = fakeBridge({
    tabs: [tab(1)], activeId: 1,
    pages: { searchResults: (arg) => ({ url: "https://search.example/?q=q%20w", results, arg }) },
  });
  const tools = new BrowserTools({ zarn });
  const r = await tools.execute("web_search", { query: "q w", limit: 0 });
  assert.deepEqual(r, { query: "q w", tab_id: 100, url: "https://search.example/?q=q%20w", results });
  assert.deepEqual(log, [
    ["create", "https://search.example/?q=q%20w", true, false],
    ["wait", 100, 15000],
    ["eval", "searchResults", 100, { limit: 8 }],
  ]);
  log.length = 0;
  await tools.execute("web_search", { query: "z", new_tab: false, limit: 3 });
  assert.deepEqual(log[0], ["navigate", "https://search.example/?q=z", 100, false]);
  assert.deepEqual(log[2], ["eval", "searchResults", 100, { limit: 3 }]);
});

test("clicks: a link for a new window opens a tab, others wait on the page", async () => {
  const { zarn, log } = fakeBridge({
    tabs: [tab(1), tab(2)], activeId: 1,
    pages: { clickElement: (arg) => (arg.id === 5 ? { clicked: 5, name: "Out", newTab: "https://out.example/" } : { clicked: arg.id, name: "In" }) },
  });
  const tools = new BrowserTools({ zarn });
  const out = await tools.execute("browser_click", { element: 5 });
  assert.deepEqual(out, { clicked: 5, name: "Out", newTab: "https://out.example/", tab_id: 100, url: "https://out.example/", title: "T100" });
  // The new tab goes next to the page the link is on.
  assert.deepEqual(log.slice(1), [["create", "https://out.example/", true, false, 1], ["wait", 100, 15000]]);

  log.length = 0;
  const inside = await tools.execute("browser_click", { element: 3, tab_id: 2 });
  // The summary is of the tab active after the click.
  assert.deepEqual(inside, { clicked: 3, name: "In", tab_id: 100, url: "https://out.example/", title: "T100" });
  assert.deepEqual(log, [["eval", "clickElement", 2, { id: 3 }], ["wait", 2, 8000]]);
});

test("the tools open web addresses only, whatever the model was told", async () => {
  const refused = [
    "file:///etc/hostname", "FILE:///etc/hostname", "  file:/etc/hostname", "data:text/html,<script>1</script>",
    "Data:text/plain,x", "javascript:alert(1)", "JavaScript:fetch('//x.example')", "velok://app/index.html",
    "about:settings", "about:blank#x", "view-source:https://a.example/", "blob:https://a.example/1", "",
  ];
  for (const url of refused) {
    const { zarn, log } = fakeBridge({
      tabs: [tab(1)], activeId: 1,
      pages: { clickElement: { clicked: 4, name: "Out", newTab: url } },
    });
    const tools = new BrowserTools({ zarn });
    const why = /^Error: Refused to open .*: the browser tools open only http and https addresses and about:blank$/;
    await assert.rejects(tools.execute("browser_open_tab", { url }), why, url);
    await assert.rejects(tools.execute("browser_navigate", { url }), why, url);
    // An empty address means the link opens no new window.
    if (url) await assert.rejects(tools.execute("browser_click", { element: 4 }), why, url);
    // Nothing reached the tab commands but the click's own page function.
    assert.deepEqual(log.filter((l) => l[0] === "create" || l[0] === "navigate"), [], url);
  }
  // A search engine whose address is no web address opens nothing either.
  const { zarn, log } = fakeBridge({ tabs: [tab(1)], activeId: 1 });
  zarn.searchUrl = async () => "file:///etc/hostname";
  await assert.rejects(new BrowserTools({ zarn }).execute("web_search", { query: "x" }), /Refused to open/);
  assert.deepEqual(log, []);

  // Web addresses pass on unchanged, with or without their scheme, and so does the blank page.
  for (const url of ["https://a.example/x", "HTTP://a.example", "b.example/path", "localhost:8080/x",
    "127.0.0.1/x", "about:blank", "https://a.example/?next=file:///etc/hostname"]) {
    const { zarn, log } = fakeBridge({ tabs: [tab(1)], activeId: 1 });
    const tools = new BrowserTools({ zarn });
    await tools.execute("browser_open_tab", { url });
    await tools.execute("browser_navigate", { url });
    assert.deepEqual(log.filter((l) => l[0] === "create" || l[0] === "navigate").map((l) => l[1]), [url, url]);
  }
});

test("typing, keys, text, finding and pictures pass their arguments on", async () => {
  let findInPageRuns = 0;
  const { zarn, log } = fakeBridge({
    tabs: [tab(1)], activeId: 1,
    pages: {
      typeText: (a) => ({ typed: a.id, submitted: a.submit }),
      pressKey: (a) => ({ pressed: a.key }),
      getText: () => ({ text: "t", truncated: 0 }),
      findText: (a) => ({ query: a.query, total: a.query === "none" ? 0 : 2, matches: [] }),
      findInPage: () => {
        findInPageRuns += 1;
        throw new Error("no highlight");
      },
      listImages: () => ({ total: 0, images: [] }),
      snapshot: (a) => ({ url: "u", maxChars: a.maxChars }),
    },
  });
  const tools = new BrowserTools({ zarn });
  const cases = [
    ["browser_type", { element: 4, text: 12 }, [["eval", "typeText", 1, { id: 4, text: "12", replace: true, submit: false }]]],
    ["browser_type", { element: 4, text: "x", replace: false, submit: 1 }, [["eval", "typeText", 1, { id: 4, text: "x", replace: false, submit: true }], ["wait", 1, 8000]]],
    ["browser_press", { key: "Enter" }, [["eval", "pressKey", 1, { key: "Enter" }], ["wait", 1, 5000]]],
    ["browser_get_text", {}, [["eval", "getText", 1, { maxChars: 12000 }]]],
    ["browser_get_text", { selector: "main", max_chars: 50 }, [["eval", "getText", 1, { maxChars: 50, selector: "main" }]]],
    ["browser_images", { min_size: 0 }, [["eval", "listImages", 1, { limit: 20, minSize: 0 }]]],
    ["browser_images", { limit: 3 }, [["eval", "listImages", 1, { limit: 3, minSize: 80 }]]],
    ["browser_snapshot", { max_chars: 0 }, [["eval", "snapshot", 1, { maxChars: 6000 }]]],
    ["browser_find", { query: "none" }, [["eval", "findText", 1, { query: "none" }]]],
    ["browser_find", { query: "two" }, [["eval", "findText", 1, { query: "two" }], ["eval", "findInPage", 1, { text: "two" }]]],
  ];
  for (const [name, args, want] of cases) {
    log.length = 0;
    await tools.execute(name, args);
    assert.deepEqual(log, want, name + " " + JSON.stringify(args));
  }
  assert.equal(findInPageRuns, 1);
  assert.deepEqual(await tools.execute("browser_snapshot", {}), { tab_id: 1, url: "u", maxChars: 6000 });
});

test("page functions that fail, and answers that are not results", async () => {
  const { zarn } = fakeBridge({
    tabs: [tab(1)], activeId: 1,
    pages: { clickElement: () => { throw new Error("Element [3] not found; take a new snapshot"); } },
  });
  const tools = new BrowserTools({ zarn });
  await assert.rejects(tools.execute("browser_click", { element: 3 }), /^Error: Element \[3\] not found; take a new snapshot$/);
  await assert.rejects(tools.execute("browser_scroll", { direction: "up" }), /^Error: Script failed$/);
  // A native failure stays the command's own message.
  zarn.tabs.eval = () => Promise.reject("Страница не ответила (таймаут)");
  await assert.rejects(tools.execute("browser_get_text", {}), (e) => e === "Страница не ответила (таймаут)");
});

test("show_images keeps web and inline pictures, at most 24", async () => {
  let shown = null;
  const tools = new BrowserTools({ zarn: fakeBridge().zarn, onImages: (list) => { shown = list; } });
  const images = [{ url: "javascript:alert(1)" }, { url: "HTTP://upper.example/x.png" }];
  for (let i = 0; i < 28; i += 1) images.push({ url: (i % 2 ? "https://e.example/" : "data:image/png;base64,") + i, caption: "c" + i });
  assert.deepEqual(await tools.execute("show_images", { images }), { shown: 24 });
  assert.equal(shown.length, 24);
  assert.deepEqual(shown[0], { url: "data:image/png;base64,0", caption: "c0" });
  assert.deepEqual(await tools.execute("show_images", { images: "nope" }), { shown: 0 });
});

test("browser_wait sleeps at most ten seconds", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const { zarn, log } = fakeBridge({ tabs: [tab(1)], activeId: 1 });
  const tools = new BrowserTools({ zarn });
  let done = false;
  const waiting = tools.execute("browser_wait", { ms: 60000 }).then(() => { done = true; });
  await new Promise((r) => setImmediate(r));
  t.mock.timers.tick(9999);
  await new Promise((r) => setImmediate(r));
  assert.equal(done, false);
  t.mock.timers.tick(1);
  await waiting;
  assert.equal(done, true);
  assert.deepEqual(log, []);
  await tools.execute("browser_wait", {});
  assert.deepEqual(log, [["wait", 1, 15000]]);
});

test("the page script gives the value or the thrown message as JSON text", () => {
  const context = vm.createContext({});
  context.window = context;
  const run = (fn, args) => JSON.parse(vm.runInContext(pageScript(fn, args), context));
  assert.deepEqual(run(function twice(a) { return { n: a.n * 2, helpers: typeof window.__zarn.clean }; }, { n: 21 }),
    { ok: true, value: { n: 42, helpers: "function" } });
  assert.deepEqual(run(function nothing() {}), { ok: true, value: null });
  assert.deepEqual(run(function fails() { throw new Error("bad"); }), { ok: false, error: "bad" });
  assert.deepEqual(run(function throwsText() { throw "plain"; }), { ok: false, error: "plain" });
  assert.deepEqual(run(function clean() { return window.__zarn.clean("  a \n b "); }), { ok: true, value: "a b" });
  // A page that has its own helper object keeps it.
  const page = vm.createContext({});
  page.window = page;
  vm.runInContext("window.__zarn = { clean: () => 'the page' }", page);
  const mine = JSON.parse(vm.runInContext(pageScript(function own() { return window.__zarn.clean("x"); }), page));
  assert.deepEqual(mine, { ok: true, value: "the page" });
});
