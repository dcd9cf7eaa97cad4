import { test } from "node:test";
import assert from "node:assert/strict";

import {
  dayTitle, downloadLine, emptyText, formatSize, hostLetter, periodSince, timeColumnWidth, timeOfDay,
} from "../../src/js/history/library.js";
import { countText, pageScript } from "../../src/js/tabs/find.js";

const t = (text, ...values) => "[" + text.replace(/\{(\d+)\}/g, (m, n) => values[n]) + "]";

test("sizes in decimal units, none for 0", () => {
  const cases = [
    [1500000, "[1,5 МБ]"],
    [999, "[999 Б]"],
    [1000, "[1 КБ]"],
    [1499, "[1 КБ]"],
    [1500, "[2 КБ]"],
    [2.25e9, "[2,3 ГБ]"],
    [0, ""],
  ];
  for (const [n, shown] of cases) assert.equal(formatSize(n, t), shown, String(n));
});

test("a download's line: state or size, why it failed, then the host", () => {
  const cases = [
    [{ state: "done", size: 1500000, host: "a.example" }, "[1,5 МБ] · a.example"],
    [{ state: "done", size: 0, host: "a.example" }, "a.example"],
    [{ state: "progress", size: 0, host: "" }, "[Загружается…]"],
    [{ state: "failed", size: 0, host: "b.example" }, "[Не удалось загрузить] · b.example"],
    [
      { state: "failed", size: 0, host: "b.example", reason: "Сервер оборвал передачу файла" },
      "[Не удалось загрузить] · [Сервер оборвал передачу файла] · b.example",
    ],
    // A reason is said only of a download that failed.
    [{ state: "done", size: 1000, host: "", reason: "Сбой сети" }, "[1 КБ]"],
    [{ state: "missing", size: 10, host: "b.example" }, "[Файл удалён] · b.example"],
  ];
  for (const [d, line] of cases) assert.equal(downloadLine(d, t), line, d.state);
});

test("day titles: today, yesterday and a day of last year", () => {
  const now = new Date(2026, 5, 10, 15, 0);
  const today = dayTitle(new Date(2026, 5, 10, 9, 30).getTime(), "en", t, now);
  const yesterday = dayTitle(new Date(2026, 5, 9, 23, 59).getTime(), "en", t, now);
  const lastYear = dayTitle(new Date(2025, 11, 31, 12, 0).getTime(), "en", t, now);
  assert.match(today, /^\[Сегодня\] · Wednesday, June 10$/);
  assert.match(yesterday, /^\[Вчера\] · Tuesday, June 9$/);
  assert.equal(lastYear, "Wednesday, December 31, 2025");
});

test("periods, badge letters and empty lists", () => {
  assert.equal(periodSince("all", 1e12), 0);
  assert.equal(periodSince("hour", 1e12), 1e12 - 3600e3);
  assert.equal(periodSince("week", 1e12), 1e12 - 7 * 86400e3);
  assert.equal(hostLetter("www.example.org"), "E");
  assert.equal(hostLetter("ёлка.рф"), "Ё");
  assert.equal(hostLetter(""), "?");
  assert.equal(emptyText("history", false, false), "История пуста");
  assert.equal(emptyText("history", false, true), "Ничего не найдено");
  assert.equal(emptyText("history", true, false), "Ничего не найдено");
  assert.equal(emptyText("downloads", false), "Загрузок пока нет");
  assert.equal(emptyText("downloads", true), "Ничего не найдено");
});

test("the find counter", () => {
  const cases = [
    [{ text: "word" }, { matches: 5, activeMatchOrdinal: 2 }, "[2 из 5]"],
    [{ text: "word" }, { matches: 0, activeMatchOrdinal: 0 }, "[Нет совпадений]"],
    [{ text: "" }, { matches: 0, activeMatchOrdinal: 0 }, ""],
    [{ clear: true, text: "word" }, { matches: 0, activeMatchOrdinal: 0 }, ""],
  ];
  for (const [options, result, shown] of cases) assert.equal(countText(options, result, t), shown);
});

test("the page script hands back the value or the thrown message as JSON", () => {
  const ok = JSON.parse(eval(pageScript((o) => ({ twice: o.n * 2 }), { n: 21 })));
  assert.deepEqual(ok, { ok: true, value: { twice: 42 } });
  const failed = JSON.parse(eval(pageScript(() => { throw new Error("no body"); }, null)));
  assert.deepEqual(failed, { ok: false, error: "no body" });
});

test("the time column holds a 12-hour time as well as a 24-hour one", () => {
  const late = new Date(2024, 0, 1, 23, 58).getTime();
  assert.equal(timeColumnWidth("ru"), 44);
  for (const lang of ["en", "ko", "zh"]) {
    const text = timeOfDay(late, lang);
    // About 7 px a digit and 8 a letter at the column's 12 px.
    assert.ok(timeColumnWidth(lang) >= text.length * 7.5, `${lang}: ${text} in ${timeColumnWidth(lang)} px`);
  }
});

test("sizes take the interface language's decimal sign", async () => {
  const { decimal } = await import("../../src/js/shared/numbers.js");
  const cases = [
    ["de", 1.3, 1, "1,3"], ["en", 1.3, 1, "1.3"], ["ru", 0.5, 2, "0,50"], ["fr", 1234.5, 1, "1234,5"],
    ["ja", 2, 1, "2.0"], ["kk", 12.25, 1, "12,3"], ["not a language tag!", 1.3, 1, "1.3"],
  ];
  for (const [lang, value, digits, shown] of cases) assert.equal(decimal(value, digits, lang), shown, lang);
  // The callers' default: the interface language the page has loaded.
  const before = globalThis.vkI18n;
  try {
    globalThis.vkI18n = { lang: "de" };
    assert.equal(formatSize(1.3e9, t), "[1,3 ГБ]");
    globalThis.vkI18n = { lang: "en" };
    assert.equal(formatSize(1.3e9, t), "[1.3 ГБ]");
  } finally {
    globalThis.vkI18n = before;
  }
});
