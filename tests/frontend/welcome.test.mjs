import { test } from "node:test";
import assert from "node:assert/strict";

import { clampStep, languageLabel, stepView } from "../../src/js/shell/welcome.js";

test("footer of each step", async (t) => {
  // step, configured -> back, skip, main, text, focus
  const cases = [
    [0, false, true && false, false, true, "Начать настройку", "main"],
    [1, false, true, false, true, "Далее", "main"],
    [2, true, true, false, true, "Далее", "main"],
    [3, false, true, true, false, "Начать работу", "import"],
    [3, true, true, false, true, "Начать работу", "main"],
  ];
  for (const [step, configured, back, skip, main, mainText, focus] of cases)
    await t.test(`${step} ${configured}`, () =>
      assert.deepEqual(stepView(step, configured), { back, skip, main, mainText, focus }));
});

test("steps are clamped", () => {
  assert.deepEqual([-1, 0, 2, 3, 9].map(clampStep), [0, 0, 2, 3, 3]);
});

test("language labels", () => {
  assert.equal(languageLabel({ name: "Deutsch", english: "German" }), "Deutsch (German)");
  assert.equal(languageLabel({ name: "English", english: "English" }), "English");
});
