import test from "node:test";
import assert from "node:assert/strict";

import { blurCloser } from "../../src/js/shared/popup-blur.js";

// Each case: what happens to the popup page, in order; whether the popup closed at the end.
// "blur" and "focus" are the window's events, "answer:<mode>" is the host's e2e_config answer.
const cases = [
  { name: "a blur before the answer keeps a self-test popup open", events: ["blur", "answer:on"], closed: false },
  { name: "a blur before the answer closes a popup once the mode is known to be off", events: ["blur", "answer:off"], closed: true },
  { name: "focus back before the answer: nothing to close", events: ["blur", "focus", "answer:off"], closed: false },
  { name: "the focus already back when the answer comes", events: ["blur", "refocused", "answer:off"], closed: false },
  { name: "a busy popup stays while the answer comes", events: ["busy", "blur", "answer:off"], closed: false },
  { name: "the answer alone closes nothing", events: ["answer:off"], closed: false },
  { name: "a blur after the answer, mode off", events: ["answer:off", "blur"], closed: true },
  { name: "a blur after the answer, self-test mode", events: ["answer:on", "blur"], closed: false },
  { name: "a host that fails to answer counts as mode off", events: ["blur", "answer:failed"], closed: true },
];

for (const c of cases) {
  test(c.name, () => {
    let closes = 0;
    let busy = false;
    let focused = false;
    const gate = blurCloser({ close: () => { closes += 1; }, busy: () => busy, focused: () => focused });
    for (const e of c.events) {
      if (e === "blur") gate.blur();
      else if (e === "focus") gate.focus();
      else if (e === "refocused") focused = true;
      else if (e === "busy") busy = true;
      else if (e === "answer:on") gate.decide(true);
      else gate.decide(false);
    }
    assert.equal(closes, c.closed ? 1 : 0);
  });
}
