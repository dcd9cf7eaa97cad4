// The page translation's two page scripts over a small text-node tree: what the collector sends
// (distinct, skipping code, one-letter and letterless texts), how the writer fills the nodes
// (texts that are property names of plain objects included), and the restore that leaves a node
// the page changed alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

import { root } from './load_script.mjs';

const read = (name) => fs.readFileSync(path.join(root, 'src', 'js', 'speech', name), 'utf8');
const COLLECT = read('translate-collect.js');
const APPLY = read('translate-apply.js');

function el(name, attrs = {}) {
  return {
    nodeName: name,
    parentElement: null,
    isContentEditable: !!attrs.editable,
    attrs,
    classList: { contains: (c) => (attrs.class || '').split(' ').includes(c) },
    getAttribute: (k) => (k in attrs ? attrs[k] : null),
  };
}

function pageOf(items, lang) {
  const html = el('HTML');
  if (lang !== undefined) html.lang = lang;
  const body = el('BODY');
  body.parentElement = html;
  const nodes = items.map(([text, parentName, attrs]) => {
    const parent = el(parentName || 'P', attrs);
    parent.parentElement = body;
    return { nodeValue: text, parentElement: parent };
  });
  const attributes = {};
  html.setAttribute = (k, v) => { attributes[k] = v; };
  html.removeAttribute = (k) => { delete attributes[k]; };
  const context = vm.createContext({
    JSON, Map, Set, Object, String,
    NodeFilter: { SHOW_TEXT: 4 },
    document: {
      body,
      documentElement: html,
      createTreeWalker: () => {
        let i = 0;
        return { nextNode: () => nodes[i++] || null };
      },
    },
  });
  context.window = context;
  const run = (source, ...args) => JSON.parse(vm.runInContext(source, context)(...args));
  return {
    nodes,
    attributes,
    collect: (target) => run(COLLECT, target),
    apply: (pairs, done) => run(APPLY, vm.runInContext(JSON.stringify(pairs), context), done),
  };
}

test('the collector sends each text once, and never code, single letters or numbers', () => {
  const p = pageOf([
    ['  Hello   world \n', 'P'], ['Hello world', 'SPAN'], ['x', 'P'], ['2024', 'P'],
    ['int main()', 'CODE'], ['in a field', 'DIV', { editable: true }], ['keep', 'SPAN', { translate: 'no' }],
    ['brand', 'B', { class: 'logo notranslate' }], ['constructor', 'P'], ['__proto__', 'P'], ['Привет', 'P'],
  ]);
  assert.deepEqual(p.collect('de'), { texts: ['Hello world', 'constructor', '__proto__', 'Привет'], count: 5, long: 0, lang: '' });
});

test('the writer fills every node of a text, keeps its spaces, and marks the page last', () => {
  const p = pageOf([['  Hello world \n', 'P'], ['Hello world', 'SPAN'], ['constructor', 'P'], ['__proto__', 'P'], ['toString', 'P']]);
  assert.deepEqual(p.collect('de').texts, ['Hello world', 'constructor', '__proto__', 'toString']);
  assert.equal(p.apply([['Hello world', 'Hallo Welt'], ['__proto__', 'Proto']], false), true);
  assert.equal(p.nodes[0].nodeValue, '  Hallo Welt \n');
  assert.equal(p.nodes[1].nodeValue, 'Hallo Welt');
  assert.equal(p.nodes[3].nodeValue, 'Proto');
  // Not translated yet: "constructor" is a text, not a property every object has.
  assert.equal(p.nodes[2].nodeValue, 'constructor');
  assert.equal(p.nodes[4].nodeValue, 'toString');
  assert.equal(p.attributes['data-velok-translated'], undefined);
  assert.equal(p.apply([['constructor', 'Konstruktor']], true), true);
  assert.equal(p.nodes[2].nodeValue, 'Konstruktor');
  assert.equal(p.attributes['data-velok-translated'], 'de');
});

test('restore gives the page its text back except where the page changed it, then reuses translations', () => {
  const p = pageOf([['One text', 'P'], ['Two text', 'P']]);
  p.collect('de');
  p.apply([['One text', 'Eins'], ['Two text', 'Zwei']], true);
  p.nodes[1].nodeValue = 'Changed by the page';
  assert.deepEqual(p.collect('de'), { restored: true });
  assert.equal(p.nodes[0].nodeValue, 'One text');
  assert.equal(p.nodes[1].nodeValue, 'Changed by the page');
  assert.equal(p.attributes['data-velok-translated'], undefined);
  // Again for the same target: only the text without a translation is sent.
  assert.deepEqual(p.collect('de'), { texts: ['Changed by the page'], count: 2, long: 0, lang: '' });
  // Another target sends everything.
  p.apply([], true);
  assert.deepEqual(p.collect('de'), { restored: true });
  assert.deepEqual(p.collect('fr'), { texts: ['One text', 'Changed by the page'], count: 2, long: 0, lang: '' });
});

test('the collector tells the language the page declares, trimmed as written', () => {
  for (const [lang, told] of [[' de-AT ', 'de-AT'], ['', ''], [undefined, '']]) {
    assert.equal(pageOf([['Guten Tag', 'P']], lang).collect('de').lang, told, String(lang));
  }
});

test('a text too long to send whole is left alone and counted, so no cut of it ends inside a character', () => {
  // 1999 letters, then a character of two units across the 2000th unit, then more text.
  const long = 'a'.repeat(1999) + '😀' + ' and more';
  const p = pageOf([[long, 'P'], ['Short text', 'P'], [long, 'SPAN'], [long, 'CODE']]);
  // Each node of it counts; one the collector skips anyway (code) does not.
  assert.deepEqual(p.collect('de'), { texts: ['Short text'], count: 1, long: 2, lang: '' });
  assert.equal(p.nodes[0].nodeValue, long);
  const only = pageOf([[long, 'P']]);
  assert.deepEqual(only.collect('de'), { texts: [], count: 0, long: 1, lang: '' });
  // At the bound the text goes whole; blanks collapsed to one count as one unit.
  const edge = 'b'.repeat(1998) + '😀';
  assert.deepEqual(pageOf([[edge, 'P']]).collect('de'), { texts: [edge], count: 1, long: 0, lang: '' });
  const spaced = 'c'.repeat(1000) + '   \n  ' + 'd'.repeat(999);
  assert.deepEqual(pageOf([[spaced, 'P']]).collect('de').long, 0);
});

test('a lone half of a surrogate pair goes as U+FFFD, and its translation still reaches the node', () => {
  // One broken character must not make the whole page unsendable.
  const p = pageOf([[' Price \uD83D here ', 'P'], ['tail \uDE00', 'P'], ['pair 😀 kept', 'P']]);
  const sent = p.collect('de').texts;
  assert.deepEqual(sent, ['Price \uFFFD here', 'tail \uFFFD', 'pair 😀 kept']);
  assert.equal(p.apply([['Price \uFFFD here', 'Preis hier'], ['tail \uFFFD', 'Ende']], true), true);
  assert.equal(p.nodes[0].nodeValue, ' Preis hier ');
  assert.equal(p.nodes[1].nodeValue, 'Ende');
  // Sent once: a second call finds both in the record.
  assert.deepEqual(p.collect('de'), { restored: true });
  assert.deepEqual(p.collect('de').texts, ['pair 😀 kept']);
});
