import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const script = readFileSync(new URL('../../src/js/tabs/page-info.js', import.meta.url), 'utf8');

// A page with the given <link> elements (attribute maps), run through the collector.
function collect(links, { href = 'https://site.example/a/page.html', title = 'T' } = {}) {
  const page = new URL(href);
  const elements = links.map((attrs) => ({
    getAttribute: (name) => (name in attrs ? attrs[name] : null),
    get href() {
      return new URL(attrs.href ?? '', page).href;
    },
  }));
  const context = {
    window: {},
    document: { title, querySelectorAll: () => elements },
    location: { protocol: page.protocol, origin: page.origin, href: page.href },
  };
  return JSON.parse(vm.runInNewContext(script, context));
}

test('icon links are ranked by score, ties in document order', () => {
  const cases = [
    {
      name: 'svg first, then a sized icon, then the origin icon',
      links: [
        { rel: 'icon', href: '/i32.png', sizes: '32x32' },
        { rel: 'icon', href: '/i.svg', type: 'image/svg+xml' },
      ],
      icons: ['/i.svg', '/i32.png', '/favicon.ico'],
    },
    {
      name: 'apple-touch 180 (100) after an icon without sizes (300)',
      links: [
        { rel: 'apple-touch-icon', href: '/apple.png', sizes: '180x180' },
        { rel: 'icon', href: '/plain.ico' },
      ],
      icons: ['/plain.ico', '/apple.png', '/favicon.ico'],
    },
    {
      name: '16 scores 484, 64 scores 436, 65 scores 200, 8 scores 300',
      links: [
        { rel: 'icon', href: '/65.png', sizes: '65x65' },
        { rel: 'icon', href: '/64.png', sizes: '64x64' },
        { rel: 'icon', href: '/8.png', sizes: '8x8' },
        { rel: 'icon', href: '/16.png', sizes: '16x16' },
      ],
      icons: ['/16.png', '/64.png', '/8.png', '/65.png'],
    },
    {
      name: 'svg by address, query allowed, any case',
      links: [
        { rel: 'icon', href: '/a.png', sizes: '16x16' },
        { rel: 'icon', href: '/B.SVG?v=2' },
      ],
      icons: ['/B.SVG?v=2', '/a.png', '/favicon.ico'],
    },
    {
      name: 'equal scores keep document order; "any" sizes count as 0',
      links: [
        { rel: 'shortcut icon', href: '/1.ico' },
        { rel: 'icon', href: '/2.ico', sizes: 'any' },
        { rel: 'ICON', href: '/3.ico' },
      ],
      icons: ['/1.ico', '/2.ico', '/3.ico', '/favicon.ico'],
    },
    {
      name: 'other rels and empty hrefs are no candidates',
      links: [
        { rel: 'stylesheet', href: '/s.css' },
        { rel: 'icon', href: '' },
        { rel: 'iconic', href: '/x.png' },
        { rel: 'preload icon', href: '/p.png' },
      ],
      icons: ['/p.png', '/favicon.ico'],
    },
    {
      name: 'four links leave no room for the origin icon',
      links: [1, 2, 3, 4, 5].map((n) => ({ rel: 'icon', href: `/${n}.png` })),
      icons: ['/1.png', '/2.png', '/3.png', '/4.png'],
    },
  ];
  for (const c of cases) {
    const got = collect(c.links);
    const expected = c.icons.map((p) => new URL(p, 'https://site.example/').href);
    assert.deepEqual(got.icons, expected, c.name);
  }
});

test('no origin icon on pages that are not http or https', () => {
  assert.deepEqual(collect([], { href: 'file:///tmp/x.html' }).icons, []);
  assert.deepEqual(collect([{ rel: 'icon', href: 'data:image/png;base64,AA' }], { href: 'file:///x' }).icons, [
    'data:image/png;base64,AA',
  ]);
});

test('title and address; a long title is cut one unit past what the program keeps', () => {
  const plain = collect([]);
  assert.equal(plain.title, 'T');
  assert.equal(plain.url, 'https://site.example/a/page.html');
  assert.deepEqual(Object.keys(plain).sort(), ['icons', 'title', 'url']);
  const cases = [
    { title: 'x'.repeat(4097), length: 4097 },
    { title: 'x'.repeat(3 * 1024 * 1024), length: 4097 },
    // A pair that the cut splits is sent split; the program drops its first half.
    { title: '\u{1F600}'.repeat(4096), length: 4097, last: 0xd83d },
  ];
  for (const c of cases) {
    const got = collect([], { title: c.title }).title;
    assert.equal(got.length, c.length);
    if (c.last) assert.equal(got.charCodeAt(got.length - 1), c.last);
  }
});

test('a page that throws gives {}', () => {
  const context = { window: {}, document: { querySelectorAll: () => { throw new Error('x'); } } };
  assert.equal(vm.runInNewContext(script, context), '{}');
});
