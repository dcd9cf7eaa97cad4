import test from 'node:test';
import assert from 'node:assert/strict';

import { loadScript } from './load_script.mjs';

// The main window's head script: a page whose texts must first be translated is not drawn until
// they are, so that its first frame shows no Russian source text; a Russian one is drawn at once.
test('the window page waits for its language before it is drawn, and asks for it at once', () => {
  const cases = [
    [{ language: 'de' }, 'pending', ['de']],
    [{ language: 'en', theme: 'dark' }, 'pending', ['en']],
    [{}, 'pending', [undefined]], // the page then loads the default language
    [{ language: 'ru' }, undefined, []],
  ];
  for (const [appearance, expected, asked] of cases) {
    const documentElement = { dataset: {}, style: { setProperty() {} }, setAttribute() {}, removeAttribute() {} };
    const fetched = [];
    const vkI18n = { fetchDict: (code) => fetched.push(code) };
    loadScript('look.js', { __VK_APPEARANCE: appearance, vkI18n, document: { documentElement } });
    assert.equal(documentElement.dataset.i18n, expected, JSON.stringify(appearance));
    assert.deepEqual(fetched, asked, JSON.stringify(appearance));
  }
});
