import test from 'node:test';
import assert from 'node:assert/strict';

import { avatarTiles } from '../../src/js/settings/avatar.js';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

test('only a picture not in use switches on click; every picture can be removed', () => {
  const info = avatarTiles({
    profile: { signedIn: true, name: 'Test User', avatar: PNG },
    avatars: [
      { index: 0, src: PNG, active: false },
      { index: 1, src: PNG, active: true },
      { index: 2, src: PNG, active: false },
    ],
    customAvatar: true,
  });
  assert.deepEqual(info.tiles.map((t) => [t.index, t.current, t.use, t.remove]), [
    [0, false, 'avatar:use:0', 'avatar:del:0'],
    [1, true, null, 'avatar:del:1'],
    [2, false, 'avatar:use:2', 'avatar:del:2'],
  ]);
  assert.equal(info.current, PNG);
  assert.equal(info.serviceInUse, false);
});

test('the action keeps the store position even where pictures that cannot be shown are left out', () => {
  // The menu leaves out unreadable entries, so positions can skip; the action must name the
  // store's position, not the tile's.
  const info = avatarTiles({ profile: { signedIn: true }, avatars: [{ index: 3, src: PNG, active: false }] });
  assert.deepEqual(info.tiles.map((t) => t.use), ['avatar:use:3']);
});

test('malformed answers draw nothing rather than a broken action', () => {
  const cases = [
    [null, 0, true],
    [{}, 0, true],
    [{ profile: { signedIn: true }, avatars: 'x' }, 0, true],
    [{ profile: { signedIn: true }, avatars: [{ index: -1, src: PNG }, { index: 1.5, src: PNG }, { index: 2 }, null] }, 0, true],
    [{ profile: { signedIn: true, avatar: '' }, avatars: [], customAvatar: false }, 0, true],
  ];
  for (const [menu, tiles, serviceInUse] of cases) {
    const info = avatarTiles(menu);
    assert.equal(info.tiles.length, tiles, JSON.stringify(menu));
    assert.equal(info.serviceInUse, serviceInUse, JSON.stringify(menu));
    assert.equal(info.current, null, JSON.stringify(menu));
  }
});
