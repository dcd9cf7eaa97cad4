import test from 'node:test';
import assert from 'node:assert/strict';

import { FakeNode, loadScript } from './load_script.mjs';

function theme(dark = false) {
  const documentElement = new FakeNode('html');
  const ctx = loadScript('js/shared/theme.js', {
    document: { documentElement },
    matchMedia: () => ({ matches: dark, addEventListener() {} }),
  });
  return { vk: ctx.vkTheme, documentElement };
}

test('hex keeps six-digit colours in lower case, anything else is the default accent', () => {
  const { vk } = theme();
  const cases = [
    ['#2F6FED', '#2f6fed'],
    ['#abcdef', '#abcdef'],
    ['#abcde', '#e8572a'],
    ['red', '#e8572a'],
    ['#abcdefa', '#e8572a'],
    [undefined, '#e8572a'],
  ];
  for (const [input, expected] of cases) assert.equal(vk.hex(input), expected, String(input));
});

test('text on the accent follows its luminance', () => {
  const { vk } = theme();
  assert.equal(vk.textOn('#ffffff'), '#16181c');
  assert.equal(vk.textOn('#2f6fed'), '#ffffff');
  assert.equal(vk.textOn('#169fd6'), '#ffffff');
  assert.equal(vk.textOn('#ffe066'), '#16181c');
});

test('apply sets the attributes and leaves system to the style sheet', () => {
  const { vk, documentElement } = theme(true);
  const full = vk.apply({ theme: 'system', accent: '#FFFFFF', tabStyle: 'pill' });
  assert.equal(documentElement.getAttribute('data-theme'), null);
  assert.equal(documentElement.getAttribute('data-tabs'), 'pill');
  assert.equal(documentElement.getAttribute('data-chrome'), 'plain');
  assert.equal(documentElement.style.props['--accent-base'], '#ffffff');
  assert.equal(documentElement.style.props['--on-accent'], '#16181c');
  assert.equal(full.newtabBg, 'gradient');

  const preview = new FakeNode('div');
  vk.applyNewtab({ theme: 'system', newtabBg: 'dots' }, preview);
  assert.equal(preview.getAttribute('data-theme'), null);
  vk.apply({ theme: 'system' }, preview, true);
  assert.equal(preview.getAttribute('data-theme'), 'dark'); // the system's scheme now
  vk.applyNewtab({ theme: 'light', newtabBg: 'aurora' }, preview);
  assert.equal(preview.getAttribute('data-theme'), 'light');
  assert.equal(preview.getAttribute('data-newtab'), 'aurora');
});

test('mixes in sRGB', () => {
  const { vk } = theme();
  assert.equal(vk.mix('#ff0000', 50, '#0000ff'), '#800080');
  assert.equal(vk.mix('#e8572a', 100, '#ffffff'), '#e8572a');
  assert.equal(vk.mix('#e8572a', 0, '#ffffff'), '#ffffff');
});

test('six presets and the defaults', () => {
  const { vk } = theme();
  assert.deepEqual(Array.from(vk.ACCENTS, (a) => a.color), ['#e8572a', '#2e9d57', '#2f6fed', '#8b5cf6', '#e0383e', '#169fd6']);
  assert.deepEqual({ ...vk.DEFAULTS }, { theme: 'system', accent: '#e8572a', chromeStyle: 'plain', tabStyle: 'classic', newtabBg: 'gradient' });
});
