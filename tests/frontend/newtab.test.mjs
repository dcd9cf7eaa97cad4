import { test } from 'node:test';
import assert from 'node:assert/strict';

import { destination, readQuery, SEARCH_TEMPLATES, CHAT_PAGE, TRANSLATE_PAGE } from '../../src/newtab.js';

const google = 'https://www.google.com/search?q=%s';

test('submitting the search field', () => {
  const cases = [
    ['', null],
    ['   ', null],
    ['example.org:8080/x', 'https://example.org:8080/x'],
    ['example.com', 'https://example.com'],
    ['пример.рф', 'https://пример.рф'],
    ['ftp://host/x', 'ftp://host/x'],
    ['  https://a.b/c  ', 'https://a.b/c'],
    // No localhost or IP rule here: these are searched for.
    ['10.0.0.1', 'https://www.google.com/search?q=10.0.0.1'],
    ['localhost:3000', 'https://www.google.com/search?q=localhost%3A3000'],
    ['node.js', 'https://node.js'],
    ['example.c', 'https://www.google.com/search?q=example.c'],
    ['例子.中国', 'https://www.google.com/search?q=%E4%BE%8B%E5%AD%90.%E4%B8%AD%E5%9B%BD'],
    ['hello example.com', 'https://www.google.com/search?q=hello%20example.com'],
    ["a'b(c)*!~", "https://www.google.com/search?q=a'b(c)*!~"],
    ['100%s $& x', 'https://www.google.com/search?q=100%25s%20%24%26%20x'],
    ['@Translator good morning', `${TRANSLATE_PAGE}/?q=good%20morning`],
    ['@перевод привет', `${TRANSLATE_PAGE}/?q=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82`],
    ['@LLM', `${CHAT_PAGE}/?q=`],
    ['@ии   вопрос  ', `${CHAT_PAGE}/?q=%D0%B2%D0%BE%D0%BF%D1%80%D0%BE%D1%81`],
    ['@ai a&b=c', `${CHAT_PAGE}/?q=a%26b%3Dc`],
    ['@gpt hi', 'https://www.google.com/search?q=%40gpt%20hi'],
  ];
  for (const [typed, expected] of cases) assert.equal(destination(typed, google), expected, typed);
});

test('only the first %s of the template is replaced', () => {
  assert.equal(destination('x y', 'https://s.example/?a=%s&b=%s'), 'https://s.example/?a=x%20y&b=%s');
});

test('the query is read with checks', () => {
  const defaults = readQuery('');
  assert.deepEqual(defaults, {
    host: '',
    search: SEARCH_TEMPLATES[0],
    engine: '',
    theme: '',
    accent: '',
    newtabBg: '',
    language: 'en',
  });
  const sent = new URLSearchParams({
    host: 'corp.example',
    search: google,
    engine: 'Google',
    theme: 'dark',
    accent: '#2f6fed',
    newtabBg: 'dots',
    language: 'de',
  });
  assert.deepEqual(readQuery(`?${sent}`), Object.fromEntries(sent));
  const crafted = [
    ['search', 'https://evil.example/?q=%s', 'search', SEARCH_TEMPLATES[0]],
    ['search', 'http://www.google.com/search?q=%s', 'search', SEARCH_TEMPLATES[0]],
    ['search', 'javascript:alert(1)//%s', 'search', SEARCH_TEMPLATES[0]],
    ['host', 'evil.example/phish?', 'host', ''],
    ['host', 'user@evil.example', 'host', ''],
    ['host', 'a b.example', 'host', ''],
    ['host', 'localhost', 'host', ''],
    ['host', 'Corp.Example:8443', 'host', 'corp.example:8443'],
    ['engine', '<img src=x>', 'engine', ''],
  ];
  for (const [key, value, field, expected] of crafted) {
    assert.equal(readQuery(`?${new URLSearchParams({ [key]: value })}`)[field], expected, value);
  }
});
