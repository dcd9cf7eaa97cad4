import { test } from "node:test";
import assert from "node:assert/strict";

import { HELP, mdEscape, runCommand } from "../../src/js/agent/commands.js";
import { loadScript } from "./load_script.mjs";

const { renderMarkdown } = loadScript("markdown.js");
const t = (s, ...v) => s.replace(/\{(\d+)\}/g, (m, n) => v[n]);

// Tools answering by name, with the calls they got.
function tools(answers = {}) {
  const calls = [];
  return {
    calls,
    activeId: async () => answers.activeId ?? null,
    async execute(name, args) {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      return typeof a === "function" ? a(args) : a ?? {};
    },
  };
}

async function run(line, answers) {
  const events = [];
  const tb = tools(answers);
  let error = null;
  try {
    await runCommand(line, tb, (e) => events.push(e), { t });
  } catch (e) {
    error = e;
  }
  const said = events.filter((e) => e.type === "text").map((e) => e.text);
  return { events, calls: tb.calls, said, error };
}

test("commands, their tools and what they say", async (tt) => {
  const cases = [
    ["/?", {}, [], [HELP(t)]],
    ["/help", {}, [], [HELP(t)]],
    ["/HELP", {}, [], ["Неизвестная команда `/HELP`. " + HELP(t)]],
    ["/", {}, [], ["Неизвестная команда `/`. " + HELP(t)]],
    ["/ x", {}, [], ["Неизвестная команда `/`. " + HELP(t)]],
    ["/search", {}, [], ["Укажите запрос: `/search что искать`"]],
    ["/s cats", { web_search: { results: [] } }, [["web_search", { query: "cats" }]], ["Результаты не распознаны — они открыты во вкладке."]],
    ["/search a b", { web_search: { results: [{ title: "T [1] *x*", url: "https://r/1", snippet: "s_n" }, { title: "U", url: "https://r/2", snippet: "" }] } },
      [["web_search", { query: "a b" }]], ["1. [T \\[1\\] \\*x\\*](https://r/1)\n   s\\_n\n2. [U](https://r/2)"]],
    ["/o example.org", {}, [["browser_open_tab", { url: "example.org" }]], []],
    ["/tabs", { browser_list_tabs: { tabs: [{ tab_id: 1, title: "A*", url: "https://a", active: true }, { tab_id: 2, title: "New", url: "", active: false }] } },
      [["browser_list_tabs", {}]], ["\u25B6 **1** A\\* \u2014 https://a\n\u2022 **2** New"]],
    ["/tab 3", {}, [["browser_switch_tab", { tab_id: 3 }]], []],
    ["/close", { activeId: 7 }, [["browser_close_tab", { tab_id: 7 }]], []],
    ["/close 0", { activeId: 7 }, [["browser_close_tab", { tab_id: 7 }]], []],
    ["/close 4", { activeId: 7 }, [["browser_close_tab", { tab_id: 4 }]], []],
    ["/f pr_ice", { browser_find: { total: 0 } }, [["browser_find", { query: "pr_ice" }]], ["«pr\\_ice» на странице не найдено."]],
    ["/find x", { browser_find: { total: 3, matches: ["…a x…", "b *x*"] } }, [["browser_find", { query: "x" }]],
      ["Найдено совпадений: **3**\n\n> …a x…\n\n> b \\*x\\*"]],
    ["/text", { browser_get_text: { text: "[t]", truncated: 0 } }, [["browser_get_text", { max_chars: 4000 }]], ["\\[t\\]"]],
    ["/text .main", { browser_get_text: { text: "t", truncated: 12 } }, [["browser_get_text", { max_chars: 4000, selector: ".main" }]], ["t\n\n_…ещё 12 символов_"]],
    ["/snapshot", { browser_snapshot: { title: "P", text: "body", elements: ['[1] link "a`b"', "[2] button \"go\""] } },
      [["browser_snapshot", { max_chars: 1500 }]], ["**P**\n\nbody\n\n`[1] link \"a'b\"`\n`[2] button \"go\"`"]],
    ["/click 12", {}, [["browser_click", { element: 12 }]], []],
    ["/type 3", {}, [], ["Формат: `/type N текст`"]],
    ["/type x y", {}, [], ["Формат: `/type N текст`"]],
    ["/type 3 hello  world", {}, [["browser_type", { element: 3, text: "hello  world", submit: false }]], []],
    ["/scroll", {}, [["browser_scroll", { direction: "down" }]], []],
    ["/scroll top", {}, [["browser_scroll", { direction: "top" }]], []],
    ["/scroll bottom", {}, [["browser_scroll", { direction: "bottom" }]], []],
    ["/scroll left", {}, [], ["Формат: `/scroll down|up|top|bottom`"]],
    ["/scroll Up", {}, [], ["Формат: `/scroll down|up|top|bottom`"]],
    ["/images 0", { browser_images: { images: [] } }, [["browser_images", { limit: 12 }]], ["Подходящих картинок на странице нет."]],
    ["/img 2", { browser_images: { images: [{ url: "https://p/1", alt: "one" }] } },
      [["browser_images", { limit: 2 }], ["show_images", { images: [{ url: "https://p/1", caption: "one" }] }]], []],
    ["/back", {}, [["browser_back", {}]], []],
    ["/reload", {}, [["browser_reload", {}]], []],
  ];
  for (const [line, answers, calls, said] of cases) {
    await tt.test(line, async () => {
      const r = await run(line, answers);
      assert.equal(r.error, null);
      assert.deepEqual(r.calls, calls);
      assert.deepEqual(r.said, said);
    });
  }
});

test("a failing tool shows as a failed step and fails the command", async () => {
  const r = await run("/close", { browser_close_tab: new Error("No active tab") });
  assert.equal(r.error.message, "No active tab");
  const steps = r.events.filter((e) => e.type === "tool");
  assert.deepEqual(steps.map((e) => e.status), ["running", "error"]);
  assert.equal(steps[1].error, "No active tab");
  assert.equal(steps[0].id, steps[1].id);
  assert.match(steps[0].id, /^c\d+$/);
});

test("a tool that fails with a bare value still shows a failed step", async () => {
  for (const [thrown, shown] of [[404, "404"], [null, "null"], [undefined, "undefined"], ["No tab 7", "No tab 7"]]) {
    const r = await run("/close", {
      browser_close_tab: () => {
        throw thrown;
      },
    });
    assert.equal(r.error, thrown);
    const steps = r.events.filter((e) => e.type === "tool");
    assert.deepEqual(steps.map((e) => [e.status, e.error]), [["running", undefined], ["error", shown]], String(thrown));
  }
});

test("ids of one command differ even within a millisecond", async () => {
  const events = [];
  await runCommand("/img", tools({ browser_images: { images: [{ url: "https://p", alt: "" }] } }), (e) => events.push(e), { t, now: () => 5 });
  const ids = new Set(events.map((e) => e.id));
  assert.equal(ids.size, 2);
});

test("Markdown escaping of command output", () => {
  assert.equal(mdEscape("a[b]*c_d`e"), "a\\[b\\]\\*c\\_d\\`e");
  assert.equal(mdEscape(undefined), "");
  // What the commands escape shows literally after rendering.
  assert.equal(renderMarkdown(mdEscape("*[x]_`")), "<p>*[x]_`</p>");
});

test("Markdown to HTML", async (tt) => {
  const cases = [
    ["nothing", undefined, ""],
    ["script tags are text", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ["attributes cannot be opened", '[x](https://a"onmouseover="b)', '<p><a href="https://a&quot;onmouseover=&quot;b" title="https://a&quot;onmouseover=&quot;b">x</a></p>'],
    ["other schemes stay text", "[x](javascript:alert(1)) [y](file:///etc/passwd)", "<p>[x](javascript:alert(1)) [y](file:///etc/passwd)</p>"],
    ["a scheme in capitals is allowed", "[x](HTTPS://A.example)", '<p><a href="HTTPS://A.example" title="HTTPS://A.example">x</a></p>'],
    ["&amp; in an address", "[q](https://a/?x=1&y=2)", '<p><a href="https://a/?x=1&amp;y=2" title="https://a/?x=1&amp;y=2">q</a></p>'],
    ["underscores in a link target", "[l](https://a/_word_/b)", '<p><a href="https://a/_word_/b" title="https://a/_word_/b">l</a></p>'],
    ["emphasis in a label", "[*a*](https://a)", '<p><a href="https://a" title="https://a"><i>a</i></a></p>'],
    ["bare addresses", "see https://a.example/x_y_z, (http://b.example)", '<p>see <a href="https://a.example/x_y_z,">https://a.example/x_y_z,</a> (<a href="http://b.example">http://b.example</a>)</p>'],
    ["no bare address inside a link", "[https://a](https://b)", '<p><a href="https://b" title="https://b">https://a</a></p>'],
    ["inline picture", "![dot](data:image/png;base64,AA==)", '<p><img src="data:image/png;base64,AA==" alt="dot" loading="lazy"></p>'],
    ["remote picture waits for a click", '![cat](https://e.example/c.png "Cat")', '<p><button type="button" class="md-img-load" data-src="https://e.example/c.png" title="https://e.example/c.png">cat</button></p>'],
    ["picture of another scheme", "![x](javascript:1)", "<p>![x](javascript:1)</p>"],
    ["bold and italics", "**b** *i* _u_", "<p><b>b</b> <i>i</i> <i>u</i></p>"],
    ["snake_case stays", "a snake_case_word", "<p>a snake_case_word</p>"],
    ["code spans win", "`<b>*x*</b>`", "<p><code>&lt;b&gt;*x*&lt;/b&gt;</code></p>"],
    ["escapes", "\\*not\\* \\[x\\]", "<p>*not* [x]</p>"],
    ["headings", "# a\n## b\n### c\n#### d\n###### e\n####### f", "<h1>a</h1><h2>b</h2><h3>c</h3><h3>d</h3><h3>e</h3><p>####### f</p>"],
    ["one numbered list", "1. one\n- two\n  more", "<ol><li>one</li><li>two<br>more</li></ol>"],
    ["bullets", "* a\n+ b", "<ul><li>a</li><li>b</li></ul>"],
    ["quotes nest", "> a\n> > b", "<blockquote><p>a</p><blockquote><p>b</p></blockquote></blockquote>"],
    ["an unclosed code block runs to the end", "```js\n<i>x</i>\n\n# not a heading", "<pre><code>&lt;i&gt;x&lt;/i&gt;\n\n# not a heading</code></pre>"],
    ["closed code block", "```\na\n```\nb", "<pre><code>a</code></pre><p>b</p>"],
    ["paragraph lines and blank lines", "a\nb\n\nc\r\n", "<p>a<br>b</p><p>c</p>"],
    ["private-use marks typed in", "x\uE0000\uE001", "<p>x\uFFFD0\uFFFD</p>"],
  ];
  for (const [name, input, html] of cases) {
    await tt.test(name, () => assert.equal(renderMarkdown(input), html));
  }
});
