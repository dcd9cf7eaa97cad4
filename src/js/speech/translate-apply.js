// Page translation, second half: writes one group's translations into the kept text nodes. The
// translations come as [text, translation] pairs, never as an object literal, whose "__proto__"
// key would set a prototype instead of naming a text. The last group marks the page.
(function (pairs, done) {
  'use strict';
  var S = window.__velokTr;
  if (!S) return JSON.stringify(false);
  for (var i = 0; i < pairs.length; i++) S.map.set(String(pairs[i][0]), String(pairs[i][1]));
  for (var k = 0; k < S.nodes.length; k++) {
    var o = S.orig[k];
    // As the collector made the text it sent: a lone half of a surrogate pair is U+FFFD.
    var norm = o.trim().replace(/\s+/g, ' ')
      .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
    if (!S.map.has(norm)) continue;
    var node = S.nodes[k];
    if (S.shown[k] !== undefined ? node.nodeValue !== S.shown[k] : node.nodeValue !== o) continue;
    var lead = o.match(/^\s*/)[0];
    var trail = o.slice(lead.length).match(/\s*$/)[0];
    var text = lead + S.map.get(norm) + trail;
    node.nodeValue = text;
    S.shown[k] = text;
  }
  S.on = true;
  if (done) document.documentElement.setAttribute('data-velok-translated', S.target);
  return JSON.stringify(true);
})
