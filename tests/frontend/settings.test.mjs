import test from 'node:test';
import assert from 'node:assert/strict';

import {
  customAccent, latestOnly, lookFrom, modelListArgs, sameLook, sampleLine, savePatch, secondLabel,
} from '../../src/js/settings/logic.js';

const DEFAULTS = { theme: 'system', accent: '#e8572a', tabStyle: 'classic', chromeStyle: 'plain', newtabBg: 'gradient' };

test('the custom colour takes only "#" and six hexadecimal digits, stored in lower case', () => {
  const cases = [
    ['#2F6FED', '#2f6fed'],
    ['  #abcdef ', '#abcdef'],
    ['#abcde', null],
    ['red', null],
    ['#abcdefa', null],
    ['abcdef', null],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.equal(customAccent(text), expected, text);
});

test('the pending look fills missing keys from the defaults and compares only look keys', () => {
  const look = lookFrom({ theme: 'dark', accent: '', tabStyle: 5, language: 'de' }, DEFAULTS);
  assert.deepEqual(look, { ...DEFAULTS, theme: 'dark' });
  assert.equal(sameLook(look, { ...look, language: 'fr' }), true);
  assert.equal(sameLook(look, { ...look, accent: '#000000' }), false);
});

test('saving sends trimmed texts, numbers, and "auto" for automatic detection', () => {
  const patch = savePatch({
    llmBaseUrl: ' https://api.example.com/v1/ ', llmModel: ' m ', llmApiKey: '  ',
    clearApiKey: true, llmTemperature: '0.7', agentMaxSteps: '12', infraMcpUrl: ' http://gw ',
    searchEngine: 'bing', translateSource: '', translateTarget: 'de',
    noiseSuppression: false, savePasswords: true, autoUpdate: false,
  });
  assert.deepEqual(patch, {
    llmBaseUrl: 'https://api.example.com/v1/', llmModel: 'm', llmApiKey: '', clearApiKey: true,
    llmTemperature: 0.7, agentMaxSteps: 12, infraMcpUrl: 'http://gw', searchEngine: 'bing',
    translateSource: 'auto', translateTarget: 'de', noiseSuppression: false,
    savePasswords: true, autoUpdate: false,
  });
  assert.equal(savePatch({ translateSource: 'en' }).translateSource, 'en');
});

test('the model list is loaded without a key while the stored one is to be removed', () => {
  assert.deepEqual(modelListArgs({ llmBaseUrl: ' u ', llmApiKey: ' k ', clearApiKey: false }),
    { baseUrl: 'u', apiKey: 'k' });
  assert.deepEqual(modelListArgs({ llmBaseUrl: 'u', llmApiKey: 'k', clearApiKey: true }),
    { baseUrl: 'u', apiKey: '' });
});

test('second labels of the language grid', () => {
  class Names {
    constructor([lang]) { this.lang = lang; }
    of(code) {
      return { de: { fr: 'französisch', en: 'englisch', kk: 'kk' }, ru: { en: 'английский' } }[this.lang]?.[code];
    }
  }
  const fr = { code: 'fr', name: 'Français', english: 'French' };
  const en = { code: 'en', name: 'English', english: 'English' };
  const kk = { code: 'kk', name: 'Қазақша', english: 'Kazakh' };
  const cases = [
    [fr, 'ru', 'French'], // a Russian interface shows English names
    [en, 'ru', 'Английский'], // the English name equals the own name: the Russian one
    [en, 'en', 'English'],
    [fr, 'fr', 'French'], // the interface language itself, named, never its code
    [fr, 'de', 'Französisch'],
    [kk, 'de', 'Kazakh'], // the system has no name: the English one
  ];
  for (const [lang, ui, expected] of cases) assert.equal(secondLabel(lang, ui, Names), expected, `${lang.code}/${ui}`);
});

test('the sample line and a stale sample', async () => {
  assert.equal(sampleLine({ 'Настройки': 'Settings' }, 'en'), 'Новая вкладка · Settings · Оформление · Сохранить · Уведомления');
  assert.equal(sampleLine({ 'Настройки': 'Settings' }, 'ru'), 'Новая вкладка · Настройки · Оформление · Сохранить · Уведомления');
  const latest = latestOnly();
  let release;
  const slow = latest(new Promise((r) => { release = r; }));
  const fast = latest(Promise.resolve('de'));
  release('fr');
  assert.deepEqual(await fast, { value: 'de' });
  assert.equal(await slow, null);
});
