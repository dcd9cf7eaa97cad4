import { test } from "node:test";
import assert from "node:assert/strict";

import { drawKey, tabIcon } from "../../src/js/tabs/tabstrip.js";
import { isStartPage, tabTitle } from "../../src/js/shared/tab-rules.js";

test("icons by state, in their order", () => {
  const cases = [
    [{ loading: true, favicon: "data:image/png;base64,AA==", url: "" }, "spin"],
    [{ loading: false, favicon: "data:image/png;base64,AA==", url: "" }, "img:data:image/png;base64,AA=="],
    [{ loading: false, favicon: "", url: "" }, "newtab"],
    [{ loading: false, favicon: "", url: "velok://app/newtab.html?x" }, "newtab"],
    [{ loading: false, favicon: "", url: "https://a.example/" }, "page"],
  ];
  for (const [tab, key] of cases) assert.equal(tabIcon(tab).key, key);
});

test("start pages and their titles", () => {
  const msg = (s) => "[" + s + "]";
  assert.equal(isStartPage("about:blank"), true);
  assert.equal(isStartPage("https://x.example/first-page.html"), true);
  assert.equal(isStartPage("https://x.example/newtab.htm"), false);
  assert.equal(tabTitle({ url: "", title: "" }, msg), "[Новая вкладка]");
  assert.equal(tabTitle({ url: "", title: "Добро пожаловать" }, msg), "[Добро пожаловать]");
  assert.equal(tabTitle({ url: "https://a.example/", title: "" }, msg), "https://a.example/");
});

test("the draw key changes only with what is drawn", () => {
  const tab = { id: 1, index: 0, title: "A", url: "u", favicon: "", loading: false, audible: false, active: true };
  assert.equal(drawKey(tab), drawKey({ ...tab, index: 3, canGoBack: true }));
  assert.notEqual(drawKey(tab), drawKey({ ...tab, title: "B" }));
  assert.notEqual(drawKey(tab), drawKey({ ...tab, active: false }));
});
