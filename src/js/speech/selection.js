// The text the user has selected in the tab: the document's selection, else the selected part of
// the focused field; cut to 5000 UTF-16 units without splitting a surrogate pair.
(function () {
  'use strict';
  var sel = window.getSelection ? window.getSelection() : null;
  var text = sel ? String(sel).trim() : '';
  var el = document.activeElement;
  if (!text && el && 'selectionStart' in el && typeof el.value === 'string' && el.value) {
    try {
      text = el.value.slice(el.selectionStart, el.selectionEnd).trim();
    } catch (e) {
      text = '';
    }
  }
  var end = Math.min(text.length, 5000);
  if (end < text.length && end > 0) {
    var c = text.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end -= 1;
  }
  return JSON.stringify({ text: text.slice(0, end) });
})()
