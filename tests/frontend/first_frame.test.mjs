import test from 'node:test';
import assert from 'node:assert/strict';

import { loadScript } from './load_script.mjs';

// The main window's head script: a page whose texts must first be translated is not drawn until
// they are, so that its first frame shows no Russian source text; a Russian one is drawn at once.
test('the window page waits for its language before it is drawn', () => {
  const cases = [
    [{ language: 'de' }, 'pending'],
    [{ language: 'en', theme: 'dark' }, 'pending'],
    [{}, 'pending'], // the page then loads the default language
    [{ language: 'ru' }, undefined],
  ];
  for (const [appearance, expected] of cases) {
    const documentElement = { dataset: {}, style: { setProperty() {} }, setAttribute() {}, removeAttribute() {} };
    loadScript('look.js', { __VK_APPEARANCE: appearance, document: { documentElement } });
    assert.equal(documentElement.dataset.i18n, expected, JSON.stringify(appearance));
  }
});
