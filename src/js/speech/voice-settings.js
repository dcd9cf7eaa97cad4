// Settings → "ИИ" → "Синхронный перевод": the quick panel, then the advanced part folded under
// "Расширенные настройки": the modes, the languages with their voices' install marks and voice
// lists, the speech and translation models by mode, voicing with the speaker model, the fine
// sliders, and the return to the mode's values.
import { fmtMb, h, voicePanel } from './voice-panel.js';
import { decimal } from '../shared/numbers.js';

// The fine-tuning sliders: the key, its range and step, how its value reads, whether it starts
// from the settings or from what the mode resolves, and its hint.
const percent = (v) => Math.round(v * 100) + '%';
const seconds = (t) => (v) => t('{0} с', decimal(v, 1));
export const SLIDERS = [
  { key: 'volume', label: 'Громкость перевода', min: 0, max: 1, step: 0.05, shows: () => percent, from: 'settings' },
  { key: 'speed', label: 'Скорость голоса', min: 0.5, max: 2, step: 0.05, shows: () => (v) => '×' + decimal(v, 2), from: 'settings' },
  { key: 'beam', label: 'Точность перевода (beam)', min: 1, max: 8, step: 1, shows: () => (v) => String(v), from: 'resolved', hint: 'Больше: точнее, но медленнее' },
  { key: 'repetitionPenalty', label: 'Штраф за повторы', min: 1, max: 2, step: 0.05, shows: () => (v) => decimal(v, 2), from: 'resolved', hint: 'Убирает зацикливание в переводе' },
  { key: 'minSilence', label: 'Пауза в конце фразы', min: 0.1, max: 3, step: 0.1, shows: seconds, from: 'resolved', hint: 'Сколько тишины считать концом фразы' },
  { key: 'maxSpeech', label: 'Наибольшая длина фразы', min: 2, max: 30, step: 1, shows: seconds, from: 'resolved', hint: 'Длинная речь без пауз режется на куски этой длины' },
  { key: 'vadThreshold', label: 'Чувствительность к речи', min: 0.1, max: 0.95, step: 0.05, shows: () => (v) => decimal(v, 2), from: 'settings', hint: 'Выше: меньше ложных срабатываний на музыке и шуме' },
];

const shortVoice = (id) => String(id || '').replace(/^vits-piper-/, '');

export function setupVoiceSettings({ mount, invoke, listen, t, msg, langName }) {
  const quick = voicePanel({ invoke, listen, t, msg, langName, onChange: () => refresh() });
  const error = h('div', { class: 'voice-error', hidden: true });
  const body = h('div', { class: 'voice-advanced-body' });
  const folded = h('details', { class: 'voice-advanced', t: 'voice:advanced' },
    h('summary', {}, t('Расширенные настройки')), error, body);
  mount.append(quick.root, folded);
  let voice = null;
  let showLanguages = false;
  // Download progress by key ("kind:id"), the open languages and their voice lists.
  const progress = new Map();
  const openLangs = new Set();
  const voiceLists = new Map();

  const fail = (e) => {
    error.textContent = msg(e?.message ?? String(e));
    error.hidden = false;
  };
  const save = async (patch) => {
    try {
      await invoke('settings_update', { patch: { voice: patch } });
    } catch (e) {
      fail(e);
    }
    await quick.refresh();
    await refresh();
  };
  const act = async (cmd, args) => {
    error.hidden = true;
    try {
      await invoke(cmd, args);
      if (cmd === 'voice_remove' && args.kind === 'tts') markVoice(args.id, { installed: false });
    } catch (e) {
      if (String(e?.message ?? e) !== 'canceled') fail(e);
    }
    await quick.refresh();
    await refresh();
  };
  // The voice lists are asked for once; what changes in them later is noted in place.
  function markVoice(id, change) {
    for (const list of voiceLists.values()) for (const row of list.rows || []) if (row.id === id) Object.assign(row, change);
  }

  const share = (key) => {
    const p = progress.get(key);
    return p && p.total ? Math.min(1, p.done / p.total) : 0;
  };
  const percentOf = (key) => Math.round(share(key) * 100) + '%';
  const percentText = (key) => h('span', { class: 'pct', 'data-key': key }, percentOf(key));
  const bar = (key) => h('progress', { max: '1', value: String(share(key)), 'data-key': key });

  // One model's or voice's buttons: while it downloads its percentage and a cancel, when it is
  // on disk a mark and a removal, else a download with its size when known.
  function itemButtons(kind, m, noDownload) {
    const key = kind + ':' + m.id;
    if (m.downloading || progress.has(key)) {
      return [percentText(key), h('button', { type: 'button', onclick: () => act('voice_cancel', { key }) }, t('Отменить'))];
    }
    if (m.installed) {
      return [h('span', { class: 'mark on', title: t('Установлено') }, '✓'),
        h('button', { type: 'button', title: t('Удалить с диска'), onclick: () => act('voice_remove', { kind, id: m.id }) }, t('Удалить'))];
    }
    if (noDownload) return null;
    return h('button', { type: 'button', onclick: () => act('voice_download', { kind, id: m.id }) },
      m.mb ? t('Загрузить ({0})', fmtMb(m.mb, t)) : t('Загрузить'));
  }

  const licence = (m) => {
    const nc = /NC/.test(m.license || '');
    return h('span', { class: nc ? 'nc' : '', title: nc ? t('Только для некоммерческого использования') : null }, m.license || '');
  };

  function modelRow(kind, m, control, noDownload) {
    return h('div', { class: 'model-row', 'data-kind': kind, 'data-id': m.id },
      control,
      h('small', {}, t(m.note || ''), ' · ', fmtMb(m.mb, t), ' · ', licence(m)),
      h('span', { class: 'acts' }, itemButtons(kind, m, noDownload)),
      m.downloading || progress.has(kind + ':' + m.id) ? bar(kind + ':' + m.id) : null);
  }

  // Without `noDownload` each model not on disk offers its download.
  function modelList(kind, models, chosen, resolvedId, noDownload) {
    const group = 'voice-' + kind;
    const resolved = models.find((m) => m.id === resolvedId);
    const rows = [h('label', { class: 'model-row' },
      h('input', { type: 'radio', name: group, checked: !chosen, onchange: () => save({ [kind]: '' }) }),
      h('span', {}, t('По режиму')), h('small', {}, t('Сейчас: {0}', resolved?.name || resolvedId || '')))];
    for (const m of models) {
      rows.push(modelRow(kind, m, h('label', {},
        h('input', { type: 'radio', name: group, checked: chosen === m.id, onchange: () => save({ [kind]: m.id }) }),
        h('span', {}, m.name)), noDownload));
    }
    return rows;
  }

  async function loadVoices(code) {
    try {
      const rows = await invoke('voice_voices', { lang: code });
      voiceLists.set(code, { rows: Array.isArray(rows) ? rows : [] });
    } catch (e) {
      voiceLists.set(code, { error: msg(e?.message ?? String(e)) });
    }
  }

  function toggleLanguage(code) {
    if (openLangs.has(code)) {
      openLangs.delete(code);
    } else {
      openLangs.add(code);
      if (!voiceLists.has(code)) {
        voiceLists.set(code, { loading: true });
        loadVoices(code).then(draw);
      }
    }
    draw();
  }

  function chooseVoice(code, row) {
    for (const r of voiceLists.get(code)?.rows || []) {
      r.active = r.id === row.id;
      if (row.gender && r.gender === row.gender) r.forGender = r.id === row.id;
    }
    const patch = { voices: { [code]: row.id } };
    if (row.gender === 'male' || row.gender === 'female') patch.genderVoices = { [code + ':' + row.gender]: row.id };
    return save(patch);
  }

  function voiceList(code, s) {
    const list = voiceLists.get(code);
    if (!list || list.loading) return h('div', { class: 'voice-list hint' }, t('Ищу голоса…'));
    if (list.error) return h('div', { class: 'voice-list voice-error' }, list.error);
    if (!list.rows.length) return h('div', { class: 'voice-list hint' }, t('Для этого языка голосов нет: перевод будет только текстом'));
    return h('div', { class: 'voice-list' }, list.rows.map((v) => {
      const serves = !!v.forGender && !!s.speakers;
      const badge = v.gender === 'male' || v.gender === 'female'
        ? h('span', { class: 'gender' + (serves ? ' on' : ''), title: serves ? t('Озвучивает говорящих этого пола') : null },
          t(v.gender === 'male' ? 'муж.' : 'жен.'))
        : null;
      return h('div', { class: 'voice-row', 'data-id': v.id },
        h('label', {}, h('input', { type: 'radio', name: 'voice-of-' + code, checked: !!v.active, onchange: () => chooseVoice(code, v) }),
          h('span', {}, v.name || shortVoice(v.id))),
        badge,
        h('span', { class: 'acts' }, itemButtons('tts', v)),
        v.downloading || progress.has('tts:' + v.id) ? bar('tts:' + v.id) : null);
    }));
  }

  function languageRow(l, s) {
    const open = openLangs.has(l.code);
    const key = 'tts:' + l.voice;
    let get = null;
    if (l.hasVoice && !l.installed && l.voice) {
      get = l.downloading || progress.has(key) ? percentText(key)
        : h('button', { type: 'button', onclick: () => act('voice_download', { kind: 'tts', id: l.voice }) }, t('Загрузить'));
    }
    return h('div', { class: 'lang-row' + (open ? ' open' : ''), 'data-code': l.code },
      h('span', { class: 'mark' + (l.installed ? ' on' : ''), title: t(l.installed ? 'Голос установлен' : 'Не установлен') }, l.installed ? '✓' : '○'),
      h('span', { class: 'name', title: l.voice || '' }, langName(l.code, l.name)),
      get,
      h('button', { type: 'button', class: 'voices', title: t('Выбрать голос'), onclick: () => toggleLanguage(l.code) }, open ? '▴' : t('Голоса')),
      open ? voiceList(l.code, s) : null);
  }

  function sliderRow(def, s, resolved) {
    const start = Number(def.from === 'resolved' ? resolved[def.key] : s[def.key]);
    const value = Number.isFinite(start) ? Math.min(def.max, Math.max(def.min, start)) : def.min;
    const shows = def.shows(t);
    const shown = h('span', { class: 'value' }, shows(value));
    const slider = h('input', {
      type: 'range', min: String(def.min), max: String(def.max), step: String(def.step), value: String(value),
      t: 'voice:' + def.key,
      oninput: () => { shown.textContent = shows(Number(slider.value)); },
      onchange: () => save({ [def.key]: Number(slider.value) }),
    });
    return [h('div', { class: 'slider-row' }, h('span', { class: 'label' }, t(def.label)), slider, shown),
      def.hint ? h('div', { class: 'hint' }, t(def.hint)) : null];
  }

  function draw() {
    if (!voice) return;
    const s = voice.settings || {};
    const sys = voice.system || {};
    const modes = voice.modes || [];
    const resolved = voice.resolved || {};
    const modelName = (list, id) => (list || []).find((m) => m.id === id)?.name || id;
    const out = [h('h4', {}, t('Режимы'))];
    for (const m of modes) {
      out.push(h('div', { class: 'mode-row' + (m.id === s.mode ? ' current' : ''), title: m.fits ? null : t('Вашему компьютеру может не хватить мощности') },
        h('b', {}, (m.fits ? '' : '⚠ ') + t(m.name)),
        h('span', {}, modelName(voice.asr, m.asr) + ' + ' + modelName(voice.mt, m.mt)),
        h('small', {}, t('{0} ГБ · {1} ядер', m.ramGb, m.cores))));
    }
    out.push(h('p', { class: 'hint' }, t('Ваш компьютер: {0} ГБ памяти, {1} ядер. Модели режима загружаются при первом запуске; любую модель можно загрузить заранее ниже.', sys.ramGb, sys.cores)));

    const langs = [...(voice.languages || [])].sort((a, b) => langName(a.code, a.name).localeCompare(langName(b.code, b.name)));
    const installed = langs.filter((l) => l.installed).length;
    out.push(h('h4', {}, t('Языки и голоса')),
      h('button', { type: 'button', t: 'ai:languages', onclick: () => { showLanguages = !showLanguages; draw(); } },
        showLanguages ? t('Скрыть список языков') : t('Установленные языки ({0} из {1})', installed, langs.length)));
    if (showLanguages) {
      out.push(h('div', { class: 'lang-grid' }, langs.map((l) => languageRow(l, s))));
      out.push(h('p', { class: 'hint' }, t('Распознавание и перевод знают все языки списка; для озвучки каждому языку нужен свой голос. Зелёная галочка: голос уже на диске.')));
    }
    out.push(h('h4', {}, t('Распознавание речи')), ...modelList('asr', voice.asr || [], s.asr, resolved.asr));
    out.push(h('h4', {}, t('Перевод')));
    const noLocal = voice.localTranslation === false;
    if (noLocal) {
      out.push(h('p', { class: 'hint warn' }, t('Перевод на компьютере недоступен: {0}', voice.localTranslationError || '')));
    } else if (s.translator !== 'local') {
      out.push(h('p', { class: 'hint' }, t('Сейчас переводит сервис перевода translate.velok.app. Модель ниже нужна для перевода на компьютере: без сети или когда выбрано «На компьютере».')));
    }
    out.push(...modelList('mt', voice.mt || [], s.mt, resolved.mt, noLocal));
    out.push(h('h4', {}, t('Озвучка и тонкая настройка')),
      h('label', { class: 'check' }, h('input', { type: 'checkbox', t: 'voice:speak', checked: !!s.speak, onchange: (e) => save({ speak: e.target.checked }) }),
        t('озвучивать перевод голосом (иначе только субтитры в окне перевода)')),
      h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: !!s.speakers, onchange: (e) => save({ speakers: e.target.checked }) }),
        t('разные голоса для разных людей: мужской или женский по голосу говорящего')));
    if (s.speakers && voice.speakerModel) {
      const pool = (voice.pool || []).map((p) => shortVoice(p.id)
        + (p.gender === 'male' ? ' (' + t('муж.') + ')' : p.gender === 'female' ? ' (' + t('жен.') + ')' : ''));
      out.push(modelRow('spk', voice.speakerModel, h('span', {}, voice.speakerModel.name)),
        h('div', { class: 'hint pool' }, t('Голоса: {0}', pool.join(', '))));
    }
    for (const def of SLIDERS) out.push(...sliderRow(def, s, resolved));
    out.push(h('button', { type: 'button', t: 'voice:reset', onclick: () => save({ beam: 0, repetitionPenalty: 0, minSilence: 0, maxSpeech: 0, vadThreshold: 0.5, speed: 1, volume: 1 }) },
      t('Вернуть значения режима')));
    body.replaceChildren(...out.filter((e) => e !== null));
  }

  async function refresh() {
    try {
      voice = await invoke('voice_state');
    } catch (e) {
      fail(e);
      return;
    }
    draw();
  }

  listen('voice:progress', (p) => {
    if (!p || typeof p.key !== 'string') return;
    if (p.state === 'start' || p.state === 'progress') progress.set(p.key, { done: Number(p.done) || 0, total: Number(p.total) || 0 });
    else progress.delete(p.key);
    if (['done', 'canceled', 'error'].includes(p.state)) {
      if (p.state === 'done' && p.key.startsWith('tts:')) markVoice(p.key.slice(4), { installed: true });
      refresh();
      return;
    }
    const shownParts = body.querySelectorAll(`[data-key="${CSS.escape(p.key)}"]`);
    if (p.state === 'progress' && shownParts.length) {
      // Only the figures move: a whole redraw four times a second would flicker.
      for (const part of shownParts) {
        if (part.tagName === 'PROGRESS') part.value = share(p.key);
        else part.textContent = percentOf(p.key);
      }
      return;
    }
    draw();
  });

  async function open() {
    await Promise.all([quick.refresh(), refresh()]);
  }
  return { open };
}
