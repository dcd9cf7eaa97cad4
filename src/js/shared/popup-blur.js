// When a popup closes on losing the focus. In self-test mode it stays open, but the page learns
// the mode from the host only a moment after it starts: a blur in that moment is kept until the
// answer comes, and closes the popup then if the mode is off and the focus has not come back.
export function blurCloser({ close, busy, focused }) {
  let hold = null; // not known yet
  let missed = false;
  return {
    blur() {
      if (hold === null) missed = true;
      else if (!hold && !busy()) close();
    },
    focus() {
      missed = false;
    },
    // The host's answer: true to hold the popup open on blur.
    decide(holdOpen) {
      hold = !!holdOpen;
      if (missed && !hold && !busy() && !focused()) close();
      missed = false;
    },
  };
}
