import test from 'node:test';
import assert from 'node:assert/strict';

import { errorText } from '../../src/js/shared/error-text.js';

test('the text of a failure, whatever was thrown', () => {
  const cases = [
    // the host's rejections and the page's own errors
    [new Error('Command tab_eval not found'), 'Command tab_eval not found'],
    [new TypeError('x is not a function'), 'x is not a function'],
    [{ message: 'Нет соединения' }, 'Нет соединения'],
    [new Error(''), ''],
    [{ message: 42 }, '42'],
    // plain values thrown by page code
    ['read failed', 'read failed'],
    ['', ''],
    [404, '404'],
    [false, 'false'],
    [null, 'null'],
    [undefined, 'undefined'],
    // objects without a usable message are shown as they print
    [{}, '[object Object]'],
    [{ message: undefined }, '[object Object]'],
    [{ message: null, toString: () => 'aborted' }, 'aborted'],
    [{ toString: () => 'custom' }, 'custom'],
  ];
  for (const [thrown, text] of cases) {
    const got = errorText(thrown);
    assert.equal(typeof got, 'string');
    assert.equal(got, text, String(thrown));
  }
});
