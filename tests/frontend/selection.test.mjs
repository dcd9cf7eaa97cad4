// The selection script: the document's selection first, else the selected part of the focused
// field, trimmed, and cut to 5000 UTF-16 units without leaving half of a surrogate pair.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

import { root } from './load_script.mjs';

const SELECTION = fs.readFileSync(path.join(root, 'src', 'js', 'speech', 'selection.js'), 'utf8');

function selected({ selection = '', field = null }) {
  const context = vm.createContext({ JSON, String, Math });
  context.window = { getSelection: () => ({ toString: () => selection }) };
  context.document = { activeElement: field };
  return JSON.parse(vm.runInContext(SELECTION, context)).text;
}

test('the cut at 5000 units never splits a character made of two', () => {
  const face = '\u{1F600}';
  const cases = [
    // [selection, expected length, expected end]
    ['a'.repeat(4999) + face + 'b', 4999, 'a'],
    ['a'.repeat(4998) + face + 'b', 5000, face],
    ['a'.repeat(6000), 5000, 'a'],
    ['  ' + 'a'.repeat(10) + '  ', 10, 'a'],
  ];
  for (const [text, length, end] of cases) {
    const out = selected({ selection: text });
    assert.equal(out.length, length, `length for ${text.length} units`);
    assert.ok(out.endsWith(end), `end for ${text.length} units`);
    assert.equal(out, out.toWellFormed(), 'no lone surrogate');
  }
});

test('without a document selection the focused field gives its selected part', () => {
  const field = { value: 'typed words here', selectionStart: 0, selectionEnd: 11 };
  assert.equal(selected({ selection: '', field }), 'typed words');
  assert.equal(selected({ selection: ' picked ', field }), 'picked');
  assert.equal(selected({ selection: '', field: { value: 'no selection', selectionStart: 3, selectionEnd: 3 } }), '');
  assert.equal(selected({ selection: '', field: null }), '');
});
