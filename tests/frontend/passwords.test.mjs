import test from 'node:test';
import assert from 'node:assert/strict';

import { bulletCount, decisionText, rowDelay, siteOf, storageHint } from '../../src/js/password-rules.js';

test('a site is its origin without the web schemes; other schemes and ports stay', () => {
  const cases = [
    ['https://mail.example.org', 'mail.example.org'],
    ['http://127.0.0.1:8080', '127.0.0.1:8080'],
    ['https://[::1]:8443', '[::1]:8443'],
    ['ftp://files.example', 'ftp://files.example'],
    ['https://a.example/https://b', 'a.example/https://b'],
    [undefined, ''],
  ];
  for (const [origin, site] of cases) assert.equal(siteOf(origin), site, String(origin));
});

test('the popup shows 6 to 16 bullets, never the password length beyond that', () => {
  const cases = [[0, 6], [1, 6], [6, 6], [7, 7], [16, 16], [17, 16], [512, 16], [undefined, 6], ['9', 6], [8.7, 8]];
  for (const [length, n] of cases) assert.equal(bulletCount(length), n, String(length));
});

test('rows enter 30 ms apart, the ones after the tenth together', () => {
  assert.deepEqual([0, 1, 9, 10, 11, 40].map(rowDelay), [0, 30, 270, 300, 300, 300]);
});

test('the storage hint names the Windows account only on Windows', () => {
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 QtWebEngine/6.4.2';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2';
  assert.match(storageHint(windows), /учётной записи Windows/);
  assert.match(storageHint(linux), /в файле, доступном лишь вашему пользователю/);
  assert.equal(storageHint(undefined), storageHint(linux));
});

test('a decision leaves the answer or the failure text for the toast', () => {
  const cases = [
    ['Пароль сохранён', 'Пароль сохранён'],
    ['', ''],
    [null, ''],
    [new Error('Не удалось зашифровать пароль'), 'Не удалось зашифровать пароль'],
    [{ message: 'x' }, 'x'],
  ];
  for (const [outcome, text] of cases) assert.equal(decisionText(outcome), text, String(outcome));
});
