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

test('contrast is WCAG\'s ratio of the two relative luminances', () => {
  const { vk } = theme();
  const cases = [
    ['#ffffff', '#000000', 21],
    ['#000000', '#ffffff', 21],
    ['#777777', '#ffffff', 4.48], // just short of normal text's 4.5:1
    ['#767676', '#ffffff', 4.54],
    ['#e8572a', '#16181c', 4.93],
    ['#2f6fed', '#2f6fed', 1],
  ];
  for (const [a, b, ratio] of cases) assert.equal(vk.contrast(a, b).toFixed(2), ratio.toFixed(2), a + ' on ' + b);
});

test('text on the accent is whichever of white and dark stands out more', () => {
  const { vk } = theme();
  const cases = [
    ['#ffffff', '#16181c'],
    ['#2f6fed', '#ffffff'],
    ['#169fd6', '#16181c'], // white reads 3.0:1 on it, dark 5.9:1
    ['#e8572a', '#16181c'], // white 3.6:1, dark 4.9:1
    ['#ffe066', '#16181c'],
    ['#000000', '#ffffff'],
  ];
  for (const [color, expected] of cases) assert.equal(vk.textOn(color), expected, color);
});

test('every fill that carries text on the accent is readable, in both themes', () => {
  // The presets, and colours on which neither white nor dark text reaches 4.5:1 by itself.
  const { contrast } = theme().vk;
  const colors = [...theme().vk.ACCENTS.map((a) => a.color), '#777777', '#e0383e', '#8b5cf6'];
  for (const look of ['light', 'dark']) {
    for (const accent of colors) {
      const { vk, documentElement } = theme();
      vk.apply({ theme: look, accent });
      const v = documentElement.style.props;
      const what = look + ' ' + accent;
      assert.ok(contrast(v['--on-accent'], v['--accent-fill']) >= 4.5, what + ': ' + v['--on-accent'] + ' on ' + v['--accent-fill']);
      assert.ok(contrast(v['--on-accent-base'], v['--accent-base-fill']) >= 4.5, what + ': ' + v['--on-accent-base'] + ' on ' + v['--accent-base-fill']);
    }
  }
  // A fill that is readable as it is keeps the accent's own colour.
  const { vk, documentElement } = theme();
  vk.apply({ theme: 'light', accent: '#e8572a' });
  assert.equal(documentElement.style.props['--accent-fill'], '#e8572a');
  assert.equal(documentElement.style.props['--on-accent'], '#16181c');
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
