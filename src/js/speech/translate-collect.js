// Page translation, first half: evaluated in the tab as a function of the target language. On a
// page shown translated it puts the page's own text back; otherwise it keeps the page's text
// nodes in the document's record and returns the distinct texts still lacking a translation.
// Translations live in a Map, so a page text such as "constructor" or "__proto__" is a text.
(function (target) {
  'use strict';
  var S = window.__velokTr;
  if (S && S.on === true) {
    for (var i = 0; i < S.nodes.length; i++) {
      if (S.shown[i] !== undefined && S.nodes[i].nodeValue === S.shown[i]) S.nodes[i].nodeValue = S.orig[i];
    }
    S.on = false;
    document.documentElement.removeAttribute('data-velok-translated');
    return JSON.stringify({ restored: true });
  }
  var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEXTAREA: 1, CODE: 1, PRE: 1, KBD: 1, SAMP: 1, VAR: 1,
    TEMPLATE: 1, SVG: 1, MATH: 1, CANVAS: 1, IFRAME: 1, OBJECT: 1 };
  var LETTER = /\p{L}/u;
  var root = document.body || document.documentElement;
  var top = document.documentElement;
  function skipped(node) {
    for (var el = node.parentElement; el; el = el.parentElement) {
      if (Object.prototype.hasOwnProperty.call(SKIP, el.nodeName.toUpperCase())) return true;
      if (el.isContentEditable) return true;
      if (el.getAttribute('translate') === 'no') return true;
      if (el.classList && el.classList.contains('notranslate')) return true;
      if (el === top) break;
    }
    return false;
  }
  // Half of a surrogate pair alone is no character: it becomes U+FFFD here and in the writer's
  // lookup, so the text can be sent and its translation still finds its nodes.
  function normal(text) {
    return text.trim().replace(/\s+/g, ' ')
      .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
  }
  // A text over 2000 units stays as it is: a cut of it could never be written back (the writer
  // looks translations up by the whole text) and could end inside a surrogate pair. Such texts
  // are counted, so the result can say that they stayed untranslated.
  var nodes = [];
  var long = 0;
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (var n = walker.nextNode(); n && nodes.length < 5000; n = walker.nextNode()) {
    var text = n.nodeValue;
    if (!text || text.trim().length < 2 || !LETTER.test(text) || skipped(n)) continue;
    if (normal(text).length > 2000) {
      long++;
      continue;
    }
    nodes.push(n);
  }
  var map = S && S.target === target && S.map instanceof Map ? S.map : new Map();
  var orig = nodes.map(function (node) { return node.nodeValue; });
  window.__velokTr = { nodes: nodes, orig: orig, shown: [], map: map, target: target, on: false };
  var texts = [];
  var taken = new Set();
  for (var k = 0; k < orig.length; k++) {
    var norm = normal(orig[k]);
    if (taken.has(norm) || map.has(norm)) continue;
    taken.add(norm);
    texts.push(norm);
  }
  // The language the page says it is in, for the caller to leave a page already in the target.
  var lang = String(document.documentElement.lang || '').trim();
  return JSON.stringify({ texts: texts, count: nodes.length, long: long, lang: lang });
})
