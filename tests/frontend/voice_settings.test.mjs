// The advanced voice settings against a stand-in native side: the sliders start from the settings
// or from what the mode resolves and send one patch on release, a language's voices are asked for
// once and chosen with their gender, a download's progress moves only its own figures, and the
// cloud hint and the speaker model follow the settings.
import test from 'node:test';
import assert from 'node:assert/strict';

import { installDom } from './fake_dom.mjs';
import { voiceNative } from './voice_native.mjs';

installDom();
const { setupVoiceSettings } = await import('../../src/js/speech/voice-settings.js');

const t = (text, ...values) => text.replace(/\{(\d)\}/g, (m, n) => String(values[n]));

function voiceState(settings = {}) {
  return {
    settings: { source: 'auto', target: 'de', translator: 'cloud', mode: 'fast', duck: 0.8, volume: 0.75, speed: 1.25,
      vadThreshold: 0.5, speak: true, speakers: true, beam: 0, repetitionPenalty: 0, minSilence: 0, maxSpeech: 0, asr: '', mt: '', ...settings },
    resolved: { asr: 'base', mt: 'm2m100-418m', beam: 2, repetitionPenalty: 1.1, minSilence: 0.4, maxSpeech: 6 },
    languages: [
      { code: 'de', name: 'Немецкий', voice: 'vits-piper-de_DE-thorsten-medium', installed: false, hasVoice: true, downloading: false },
      { code: 'en', name: 'Английский', voice: 'vits-piper-en_US-amy-low', installed: true, hasVoice: true, downloading: false },
    ],
    modes: [{ id: 'fast', name: 'Быстрый', note: '', asr: 'base', mt: 'm2m100-418m', ramGb: 6, cores: 4, fits: true }],
    system: { ramGb: 16, cores: 8 },
    asr: [{ id: 'base', name: 'Whisper base', note: '', mb: 160, license: 'MIT', installed: false, downloading: true }],
    mt: [{ id: 'm2m100-418m', name: 'M2M100 418M', note: '', mb: 970, license: 'MIT', installed: true, downloading: false }],
    speakerModel: { id: 'campplus', name: 'CAM++', note: '', mb: 28, license: 'Apache-2.0', installed: false, downloading: false },
    pool: [{ id: 'vits-piper-de_DE-thorsten-medium', gender: 'male' }, { id: 'vits-piper-de_DE-eva_k-x_low', gender: 'female' }],
    missing: [],
    session: null,
    available: true,
    engine: true,
  };
}

// The settings with a stand-in native side whose answers `answers` gives by command.
function open(state, answers = {}) {
  const { calls, invoke, listen, emit } = voiceNative(state, answers);
  const mount = document.createElement('div');
  const settings = setupVoiceSettings({ mount, invoke, listen, t, msg: (m) => String(m?.message ?? m), langName: (code, name) => name });
  const body = () => mount.querySelector('.voice-advanced-body');
  return { settings, mount, body, calls, emit, patches: () => calls.filter((c) => c.cmd === 'settings_update').map((c) => c.args.patch.voice) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('each slider starts from its source, shows its value while dragged and saves once on release', async () => {
  const state = { current: voiceState() };
  const s = open(state);
  await s.settings.open();
  const cases = [
    ['volume', '75%', '0.5', '50%', 0.5],
    ['speed', '×1,25', '1.5', '×1,50', 1.5],
    ['beam', '2', '5', '5', 5],
    ['repetitionPenalty', '1,10', '1.3', '1,30', 1.3],
    ['minSilence', '0,4 с', '1.2', '1,2 с', 1.2],
    ['maxSpeech', '6,0 с', '12', '12,0 с', 12],
    ['vadThreshold', '0,50', '0.7', '0,70', 0.7],
  ];
  for (const [key, first, moved, movedText, saved] of cases) {
    const slider = s.body().querySelector(`[data-t="voice:${key}"]`);
    assert.ok(slider, key);
    const shown = slider.parentNode.querySelector('.value');
    assert.equal(shown.textContent, first, key);
    const before = s.patches().length;
    slider.value = moved;
    slider.fire('input');
    assert.equal(shown.textContent, movedText, key);
    assert.equal(s.patches().length, before, `${key}: dragging saves nothing`);
    slider.fire('change');
    await settle();
    assert.deepEqual(s.patches().slice(before), [{ [key]: saved }], key);
  }
});

test('a language\'s voices are asked for once, and choosing one saves it for the language and its gender', async () => {
  const state = { current: voiceState() };
  let answer;
  const asked = [];
  const s = open(state, {
    voice_voices: (args) => {
      asked.push(args.lang);
      return new Promise((r) => { answer = r; });
    },
  });
  await s.settings.open();
  s.body().querySelector('[data-t="ai:languages"]').click();
  const row = () => s.body().querySelector('.lang-row[data-code="de"]');
  // The language's own voice is not on disk: it offers its download.
  assert.ok(row().querySelectorAll('button').some((b) => b.textContent === 'Загрузить'));
  row().querySelector('.voices').click();
  assert.equal(row().querySelector('.voice-list').textContent, 'Ищу голоса…');
  assert.equal(row().querySelector('.voices').textContent, '▴');
  answer([
    { id: 'vits-piper-de_DE-thorsten-medium', name: 'de_DE-thorsten-medium', gender: 'male', forGender: true, active: true, installed: false, downloading: false },
    { id: 'vits-piper-de_DE-eva_k-x_low', name: 'de_DE-eva_k-x_low', gender: 'female', forGender: false, active: false, installed: true, downloading: false },
  ]);
  await settle();
  const voices = row().querySelectorAll('.voice-row');
  assert.equal(voices.length, 2);
  const male = voices[0].querySelector('.gender');
  assert.equal(male.textContent, 'муж.');
  assert.ok(male.classList.contains('on'));
  assert.equal(male.title, 'Озвучивает говорящих этого пола');
  assert.ok(!voices[1].querySelector('.gender').classList.contains('on'));
  assert.ok(voices[1].querySelectorAll('button').some((b) => b.textContent === 'Удалить'));

  voices[1].querySelector('input').fire('change');
  await settle();
  assert.deepEqual(s.patches().at(-1), {
    voices: { de: 'vits-piper-de_DE-eva_k-x_low' },
    genderVoices: { 'de:female': 'vits-piper-de_DE-eva_k-x_low' },
  });
  // Folded and opened again: the list is kept.
  row().querySelector('.voices').click();
  assert.equal(row().querySelector('.voice-list'), null);
  row().querySelector('.voices').click();
  await settle();
  assert.deepEqual(asked, ['de']);
  assert.equal(row().querySelectorAll('.voice-row').length, 2);
  assert.ok(row().querySelectorAll('.voice-row')[1].querySelector('input').checked);

  // A voice of the list downloads: its share shows in the list, then it is on disk.
  const key = 'tts:vits-piper-de_DE-thorsten-medium';
  s.emit('voice:progress', { key, state: 'start', done: 0, total: 100 });
  s.emit('voice:progress', { key, state: 'progress', done: 60, total: 100 });
  assert.equal(row().querySelector('.voice-row[data-id="vits-piper-de_DE-thorsten-medium"] .pct').textContent, '60%');
  s.emit('voice:progress', { key, state: 'done', done: 1, total: 1 });
  await settle();
  const first = row().querySelector('.voice-row[data-id="vits-piper-de_DE-thorsten-medium"]');
  assert.equal(first.querySelector('.pct'), null);
  assert.ok(first.querySelectorAll('button').some((b) => b.textContent === 'Удалить'));
  assert.deepEqual(asked, ['de']);
});

test('a language without voices says so, and a failed search shows its message', async () => {
  const state = { current: voiceState() };
  const s = open(state, {
    voice_voices: (args) => (args.lang === 'de' ? Promise.resolve([]) : Promise.reject(new Error('hub is down'))),
  });
  await s.settings.open();
  s.body().querySelector('[data-t="ai:languages"]').click();
  s.body().querySelector('.lang-row[data-code="de"] .voices').click();
  s.body().querySelector('.lang-row[data-code="en"] .voices').click();
  await settle();
  assert.equal(s.body().querySelector('.lang-row[data-code="de"] .voice-list').textContent,
    'Для этого языка голосов нет: перевод будет только текстом');
  assert.equal(s.body().querySelector('.lang-row[data-code="en"] .voice-list').textContent, 'hub is down');
});

test('download progress moves only its own figures; the end reloads the state', async () => {
  const state = { current: voiceState() };
  const s = open(state);
  await s.settings.open();
  const row = () => s.body().querySelector('.model-row[data-id="base"]');
  const before = row();
  assert.equal(before.querySelector('.pct').textContent, '0%');
  s.emit('voice:progress', { key: 'asr:base', state: 'progress', done: 40, total: 160 });
  assert.equal(row(), before, 'the row is not drawn again');
  assert.equal(before.querySelector('.pct').textContent, '25%');
  assert.equal(before.querySelector('progress').value, 0.25);
  const loads = () => s.calls.filter((c) => c.cmd === 'voice_state').length;
  const reloads = loads();
  state.current.asr[0].downloading = false;
  state.current.asr[0].installed = true;
  s.emit('voice:progress', { key: 'asr:base', state: 'done', done: 1, total: 1 });
  await settle();
  assert.equal(loads(), reloads + 1);
  assert.equal(row().querySelector('.pct'), null);
  assert.ok(row().querySelectorAll('button').some((b) => b.textContent === 'Удалить'));
});

test('the cloud hint and the speaker model with its voices follow the settings', async () => {
  const state = { current: voiceState() };
  const s = open(state);
  await s.settings.open();
  const texts = () => s.body().querySelectorAll('.hint').map((e) => e.textContent);
  assert.ok(texts().some((x) => x.includes('translate.velok.app')));
  assert.ok(s.body().querySelector('.model-row[data-id="campplus"]'));
  assert.equal(s.body().querySelector('.pool').textContent,
    'Голоса: de_DE-thorsten-medium (муж.), de_DE-eva_k-x_low (жен.)');

  state.current = voiceState({ translator: 'local', speakers: false });
  s.body().querySelector('[data-t="voice:speak"]').fire('change');
  await settle();
  await settle();
  assert.ok(!texts().some((x) => x.includes('translate.velok.app')));
  assert.equal(s.body().querySelector('.model-row[data-id="campplus"]'), null);
  assert.equal(s.body().querySelector('.pool'), null);
});

test('an engine that cannot translate on the computer offers no translation model, and says why', async () => {
  const why = 'cannot open /opt/velok/velok-voice-mt.so: libopenblas.so.0: cannot open shared object file';
  const state = { current: { ...voiceState(), localTranslation: false, localTranslationError: why } };
  state.current.mt = [
    { id: 'm2m100-418m', name: 'M2M100 418M', note: '', mb: 970, license: 'MIT', installed: false, downloading: false },
    { id: 'nllb-600m', name: 'NLLB 600M', note: '', mb: 630, license: 'CC-BY-NC-4.0', installed: true, downloading: false },
  ];
  const s = open(state);
  await s.settings.open();
  const row = (id) => s.body().querySelector(`.model-row[data-kind="mt"][data-id="${id}"]`);
  const buttons = (id) => row(id).querySelectorAll('button').map((b) => b.textContent);
  assert.deepEqual(buttons('m2m100-418m'), []);
  // One already on disk can still be removed.
  assert.deepEqual(buttons('nllb-600m'), ['Удалить']);
  const hints = s.body().querySelectorAll('.hint').map((e) => e.textContent);
  assert.ok(hints.includes(`Перевод на компьютере недоступен: ${why}`), hints.join('\n'));
  assert.ok(!hints.some((x) => x.includes('translate.velok.app')));
  // The speech models still offer theirs.
  assert.ok(s.body().querySelector('.model-row[data-kind="asr"]'));

  state.current = { ...state.current, localTranslation: true, localTranslationError: null };
  s.body().querySelector('[data-t="voice:speak"]').fire('change');
  await settle();
  await settle();
  assert.deepEqual(buttons('m2m100-418m'), ['Загрузить (970 МБ)']);
});
