// Settings → "ИИ" → "Синхронный перевод": the quick panel, then the advanced part folded under
// "Расширенные настройки": the modes, the languages with their voices' install marks, the speech
// and translation models by mode, voicing, and the return to the mode's values.
import { fmtMb, h, voicePanel } from './voice-panel.js';

export function setupVoiceSettings({ mount, invoke, listen, t, msg, langName }) {
  const quick = voicePanel({ invoke, listen, t, msg, langName, onChange: () => refresh() });
  const error = h('div', { class: 'voice-error', hidden: true });
  const body = h('div', { class: 'voice-advanced-body' });
  const folded = h('details', { class: 'voice-advanced', t: 'voice:advanced' },
    h('summary', {}, t('Расширенные настройки')), error, body);
  mount.append(quick.root, folded);
  let voice = null;
  let showLanguages = false;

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
    } catch (e) {
      if (String(e?.message ?? e) !== 'canceled') fail(e);
    }
    await quick.refresh();
    await refresh();
  };

  function modelButtons(kind, m) {
    if (m.downloading) return h('button', { type: 'button', onclick: () => act('voice_cancel', { key: kind + ':' + m.id }) }, t('Отменить'));
    if (m.installed) {
      return [h('span', { class: 'mark on', title: t('Установлено') }, '✓'),
        h('button', { type: 'button', title: t('Удалить с диска'), onclick: () => act('voice_remove', { kind, id: m.id }) }, t('Удалить'))];
    }
    return h('button', { type: 'button', onclick: () => act('voice_download', { kind, id: m.id }) },
      m.mb ? t('Загрузить ({0})', fmtMb(m.mb, t)) : t('Загрузить'));
  }

  function modelList(kind, models, chosen, resolvedId) {
    const group = 'voice-' + kind;
    const resolved = models.find((m) => m.id === resolvedId);
    const rows = [h('label', { class: 'model-row' },
      h('input', { type: 'radio', name: group, checked: !chosen, onchange: () => save({ [kind]: '' }) }),
      h('span', {}, t('По режиму')), h('small', {}, t('Сейчас: {0}', resolved?.name || resolvedId || '')))];
    for (const m of models) {
      const nc = /NC/.test(m.license || '');
      rows.push(h('div', { class: 'model-row' },
        h('label', {}, h('input', { type: 'radio', name: group, checked: chosen === m.id, onchange: () => save({ [kind]: m.id }) }), h('span', {}, m.name)),
        h('small', {}, t(m.note || ''), ' · ', fmtMb(m.mb, t), ' · ',
          h('span', { class: nc ? 'nc' : '', title: nc ? t('Только для некоммерческого использования') : null }, m.license || '')),
        modelButtons(kind, m)));
    }
    return rows;
  }

  function draw() {
    if (!voice) return;
    const s = voice.settings || {};
    const sys = voice.system || {};
    const modes = voice.modes || [];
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
      out.push(h('div', { class: 'lang-grid' }, langs.map((l) => h('div', { class: 'lang-row', 'data-code': l.code },
        h('span', { class: 'mark' + (l.installed ? ' on' : ''), title: t(l.installed ? 'Голос установлен' : 'Не установлен') }, l.installed ? '✓' : '○'),
        h('span', { title: l.voice || '' }, langName(l.code, l.name)),
        l.hasVoice && !l.installed && l.voice
          ? (l.downloading
            ? h('button', { type: 'button', onclick: () => act('voice_cancel', { key: 'tts:' + l.voice }) }, t('Отменить'))
            : h('button', { type: 'button', onclick: () => act('voice_download', { kind: 'tts', id: l.voice }) }, t('Загрузить')))
          : null))));
      out.push(h('p', { class: 'hint' }, t('Распознавание и перевод знают все языки списка; для озвучки каждому языку нужен свой голос. Зелёная галочка: голос уже на диске.')));
    }
    const resolved = voice.resolved || {};
    out.push(h('h4', {}, t('Распознавание речи')), ...modelList('asr', voice.asr || [], s.asr, resolved.asr));
    out.push(h('h4', {}, t('Перевод')), ...modelList('mt', voice.mt || [], s.mt, resolved.mt));
    out.push(h('h4', {}, t('Озвучка и тонкая настройка')),
      h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: !!s.speak, onchange: (e) => save({ speak: e.target.checked }) }),
        t('озвучивать перевод голосом (иначе только субтитры в окне перевода)')),
      h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: !!s.speakers, onchange: (e) => save({ speakers: e.target.checked }) }),
        t('разные голоса для разных людей: мужской или женский по голосу говорящего')),
      h('button', { type: 'button', onclick: () => save({ beam: 0, repetitionPenalty: 0, minSilence: 0, maxSpeech: 0, vadThreshold: 0.5, speed: 1, volume: 1 }) },
        t('Вернуть значения режима')));
    body.replaceChildren(...out);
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
    if (p && ['done', 'canceled', 'error'].includes(p.state)) refresh();
  });

  async function open() {
    await Promise.all([quick.refresh(), refresh()]);
  }
  return { open };
}
