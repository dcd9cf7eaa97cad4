// The quick panel of simultaneous translation: languages, where the translation runs, the mode,
// how far the original is turned down, the models still missing, the session's status and the
// phrase heard last, with start and stop. It keeps nothing but what it draws: every change goes
// to the settings at once and the panel draws again from the voice state. Texts that come from
// a page or the engine are set as text, never as markup.

import { decimal } from '../shared/numbers.js';

export function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 't') e.dataset.t = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function fmtMb(mb, t) {
  const n = Number(mb) || 0;
  return n >= 1000 ? t('{0} ГБ', decimal(n / 1000, 1)) : t('{0} МБ', String(Math.round(n)));
}

export const PAGE_STATES = {
  capturing: 'Слушаю и перевожу',
  nomedia: 'Включите видео или звук на странице',
  paused: 'Воспроизведение на паузе',
  silent: 'Звука не слышно',
  blocked: 'Сайт не даёт доступа к звуку этого видео',
  suspended: 'Нажмите на страницу, чтобы разрешить звук',
  unsupported: 'Страница не поддерживает перехват звука',
};

// The status line: the dot's look and its text. `sessionError` is a failure the running session
// reported and goes on with (the translation service is down): shown while the session runs.
export function statusLine(voice, pageState, error, t, otherTab, sessionError) {
  const s = voice?.session;
  if (!s) return { look: error ? 'error' : 'off', text: error || t('Выключен') };
  if (s.status === 'loading') return { look: 'loading', text: t('Загружаю модели…') };
  if (s.status === 'error') return { look: 'error', text: error || t('Ошибка') };
  if (sessionError) return { look: 'error', text: sessionError };
  const known = Object.prototype.hasOwnProperty.call(PAGE_STATES, pageState) ? pageState : 'capturing';
  let text = t(PAGE_STATES[known]);
  if (otherTab) text += ' ' + t('(в другой вкладке)');
  return { look: 'running', text };
}

export function voicePanel({ invoke, listen, t, msg, langName, activeTab, onAdvanced, onChange, onDraw }) {
  const root = h('div', { class: 'voice-panel' });
  const panel = {
    voice: null,
    pageState: null,
    live: null,
    error: '',
    // A failure the session reported without ending: it belongs to that session only.
    sessionError: '',
    progress: new Map(),
    downloading: false,
    startAfter: false,
    question: null,
    local: false,
    activeId: null,
  };
  const name = (code, fallback) => langName(code, fallback);

  const save = async (voice) => {
    try {
      await invoke('settings_update', { patch: { voice } });
    } catch (e) {
      panel.error = msg(e);
    }
    onChange?.();
    await refresh();
  };

  async function refresh() {
    try {
      panel.voice = await invoke('voice_state');
    } catch (e) {
      panel.error = msg(e);
    }
    if (activeTab) {
      try {
        panel.activeId = await activeTab();
      } catch (e) {
        panel.activeId = null;
      }
    }
    draw();
  }

  function languageSelect(value, withAuto, onPick, t_) {
    const langs = [...(panel.voice?.languages || [])]
      .map((l) => ({ code: l.code, shown: name(l.code, l.name) }))
      .sort((a, b) => a.shown.localeCompare(b.shown));
    const sel = h('select', { t: t_, onchange: () => onPick(sel.value) },
      withAuto ? h('option', { value: 'auto' }, t('Автоопределение')) : null,
      langs.map((l) => h('option', { value: l.code }, l.shown)));
    sel.value = value;
    return sel;
  }

  function modeWarning(mode) {
    const sys = panel.voice?.system || {};
    return t('Вашему компьютеру может не хватить мощности: нужно {0} ГБ памяти и {1} ядер, у вас {2} ГБ и {3}.',
      mode.ramGb, mode.cores, sys.ramGb, sys.cores);
  }

  function pickMode(id) {
    const mode = (panel.voice?.modes || []).find((m) => m.id === id);
    if (!mode || mode.fits) return save({ mode: id });
    panel.question = {
      text: modeWarning(mode) + ' ' + t('Включить режим «{0}» всё равно?', t(mode.name)),
      yes: t('Включить'),
      action: () => save({ mode: id }),
    };
    draw();
  }

  async function download() {
    const missing = panel.voice?.missing || [];
    panel.downloading = true;
    draw();
    for (const m of missing) {
      try {
        await invoke('voice_download', { kind: m.kind, id: m.id });
      } catch (e) {
        const text = msg(e);
        panel.startAfter = false;
        if (String(e?.message ?? e) !== 'canceled') panel.error = t('Не удалось загрузить: {0}', text);
        break;
      }
    }
    panel.downloading = false;
    await refresh();
    if (panel.startAfter) {
      panel.startAfter = false;
      await start(panel.local);
    }
  }

  function cancel() {
    panel.startAfter = false;
    for (const m of panel.voice?.missing || []) invoke('voice_cancel', { key: m.kind + ':' + m.id }).catch(() => {});
  }

  async function start(local) {
    panel.error = '';
    panel.sessionError = '';
    panel.question = null;
    panel.local = !!local;
    panel.live = null;
    panel.pageState = null;
    try {
      const r = await invoke('voice_start', { tab: null, local: panel.local });
      if (r?.offline && panel.voice?.localTranslation === false) {
        panel.error = t('Сети нет, облачный перевод недоступен, а перевод на компьютере эта сборка не умеет');
      } else if (r?.offline) {
        const id = panel.voice?.resolved?.mt;
        const model = (panel.voice?.mt || []).find((m) => m.id === id);
        panel.question = {
          text: t('Сети нет, облачный перевод недоступен. Использовать локальный перевод ({0})?', model?.name || id || ''),
          yes: t('Перевести локально'),
          action: () => start(true),
        };
      } else if (r && r.ok === false) {
        if (Array.isArray(r.missing) && panel.voice) panel.voice.missing = r.missing;
        panel.startAfter = true;
        download();
        return;
      }
    } catch (e) {
      panel.error = msg(e);
    }
    await refresh();
  }

  async function stop() {
    try {
      await invoke('voice_stop');
    } catch (e) {
      // the panel draws what the state says
    }
    await refresh();
  }

  function draw() {
    const v = panel.voice;
    if (!v) {
      root.replaceChildren(h('div', { class: 'voice-error' }, panel.error || t('Загружаю модели…')));
      onDraw?.();
      return;
    }
    const s = v.settings || {};
    const rows = [];
    rows.push(h('div', { class: 'voice-row langs' },
      h('label', {}, t('С языка'), languageSelect(s.source || 'auto', true, (c) => save({ source: c }), 'voice:source')),
      h('span', { class: 'arrow' }, '→'),
      h('label', {}, t('На язык'), languageSelect(s.target || 'ru', false, (c) => save({ target: c }), 'voice:target'))));

    const translator = s.translator === 'local' ? 'local' : 'cloud';
    // An engine whose translation module does not open here cannot translate on the computer;
    // the native side says why.
    const noLocal = v.localTranslation === false;
    const noLocalText = t('Перевод на компьютере недоступен: {0}', v.localTranslationError || '');
    rows.push(h('div', { class: 'voice-row' }, h('span', { class: 'label' }, t('Перевод')),
      h('div', { class: 'switch' },
        ['cloud', 'local'].map((id) => h('button', {
          type: 'button', t: 'translator:' + id, class: id === translator ? 'on' : '',
          disabled: id === 'local' && noLocal, title: id === 'local' && noLocal ? noLocalText : null,
          onclick: () => save({ translator: id }),
        }, t(id === 'cloud' ? 'В облаке' : 'На компьютере'))))));
    if (noLocal) rows.push(h('div', { class: 'note', t: 'voice:no-local' }, noLocalText));

    const modes = v.modes || [];
    const mode = modes.find((m) => m.id === s.mode) || modes[1];
    const modeSel = h('select', { t: 'voice:mode', onchange: () => pickMode(modeSel.value) },
      modes.map((m) => h('option', { value: m.id }, t(m.name))));
    if (mode) modeSel.value = mode.id;
    const hint = h('div', { class: 'hint' },
      (translator === 'cloud' ? t('Переводит сервис перевода translate.velok.app, речь распознаётся на компьютере.') + ' ' : '')
        + (mode ? t(mode.note) : ''));
    rows.push(h('div', { class: 'voice-row' }, h('span', { class: 'label' }, t('Режим')), modeSel), hint);
    if (mode && mode.fits === false) rows.push(h('div', { class: 'warn' }, modeWarning(mode)));

    const duck = Math.round((Number(s.duck) || 0) * 100);
    const shown = h('span', { class: 'value' }, duck + '%');
    const slider = h('input', {
      type: 'range', min: '0', max: '100', step: '5', value: String(duck), t: 'voice:duck',
      oninput: () => { shown.textContent = slider.value + '%'; },
      onchange: () => save({ duck: Number(slider.value) / 100 }),
    });
    rows.push(h('div', { class: 'voice-row slider' }, h('span', { class: 'label' }, t('Приглушение оригинала')), slider, shown));

    if (s.speak) {
      rows.push(h('label', { class: 'voice-row check' },
        h('input', { type: 'checkbox', t: 'voice:speakers', checked: !!s.speakers, onchange: (e) => save({ speakers: e.target.checked }) }),
        h('span', {}, t('Разные голоса для разных людей'), h('small', {}, t('Мужской или женский голос по голосу говорящего')))));
    }
    if (v.available === false) rows.push(h('div', { class: 'note' }, t('Синхронный перевод пока работает только на компьютере')));
    else if (v.engine === false) rows.push(h('div', { class: 'note' }, t('Движок перевода не собран: соберите его командой ./velok.sh build и перезапустите приложение')));

    const missing = v.missing || [];
    if (missing.length) {
      const total = missing.reduce((n, m) => n + (Number(m.mb) || 0), 0);
      rows.push(h('div', { class: 'missing' }, h('div', {}, t('Для этих языков и режима нужно загрузить:')),
        missing.map((m) => {
          const p = panel.progress.get(m.kind + ':' + m.id);
          const size = p && p.total ? fmtMb(p.done / 1e6, t) + ' / ' + fmtMb(p.total / 1e6, t) : fmtMb(m.mb, t);
          return h('div', { class: 'missing-row', 'data-key': m.kind + ':' + m.id },
            h('span', {}, m.name || m.id), h('span', { class: 'size' }, size),
            h('progress', { max: '1', value: String(p && p.total ? p.done / p.total : 0) }));
        }),
        panel.downloading
          ? h('button', { type: 'button', t: 'voice:cancel', onclick: cancel }, t('Отменить'))
          : h('button', { type: 'button', t: 'voice:download', disabled: v.available === false, onclick: () => download() },
            t('Загрузить ({0})', fmtMb(total, t)))));
    }
    if (panel.question) {
      const q = panel.question;
      rows.push(h('div', { class: 'question', t: 'voice:ask' }, h('div', {}, q.text),
        h('button', { type: 'button', onclick: () => { panel.question = null; draw(); } }, t('Отмена')),
        h('button', { type: 'button', t: 'voice:yes', onclick: () => { panel.question = null; q.action(); } }, q.yes)));
    }
    const other = activeTab && v.session && panel.activeId !== null && v.session.tab !== panel.activeId;
    const st = statusLine(v, panel.pageState, panel.error, t, other, panel.sessionError);
    rows.push(h('div', { class: 'status ' + st.look, t: 'voice:status' }, h('span', { class: 'dot' }), h('span', { class: 'text' }, st.text)));
    if (v.session && panel.live) {
      const l = panel.live;
      let who = t('Говорящий {0}', String((Number(l.speaker) || 0) + 1));
      if (l.gender === 'male' || l.gender === 'female') who += ' · ' + t(l.gender === 'male' ? 'мужской голос' : 'женский голос');
      rows.push(h('div', { class: 'live' + (l.gender === 'female' ? ' female' : '') },
        h('div', { class: 'who' }, who), h('div', { class: 'heard' }, l.heard || ''), h('div', { class: 'translated' }, l.translated || '')));
    }
    const startDisabled = v.available === false || v.engine === false || panel.downloading;
    rows.push(h('div', { class: 'buttons' },
      onAdvanced ? h('button', { type: 'button', t: 'voice:advanced', onclick: onAdvanced }, t('Расширенные настройки')) : null,
      v.session
        ? h('button', { type: 'button', t: 'voice:stop', class: 'primary', onclick: stop }, t('Остановить'))
        : h('button', { type: 'button', t: 'voice:start', class: 'primary', disabled: startDisabled, onclick: () => start(false) },
          t(missing.length ? 'Загрузить и начать' : 'Начать перевод'))));
    root.replaceChildren(...rows);
    if (!root.dataset.drawn) {
      root.dataset.drawn = '1';
      root.classList.add('enter');
    }
    onDraw?.();
  }

  listen('voice:progress', (p) => {
    if (!p || typeof p.key !== 'string') return;
    if (p.state === 'start' || p.state === 'progress') panel.progress.set(p.key, { done: p.done || 0, total: p.total || 0 });
    else panel.progress.delete(p.key);
    if (p.state === 'error') panel.error = t('Не удалось загрузить: {0}', msg(p.error || ''));
    if (p.state === 'progress') {
      const row = root.querySelector(`.missing-row[data-key="${CSS.escape(p.key)}"]`);
      if (row) {
        const q = panel.progress.get(p.key);
        row.querySelector('.size').textContent = fmtMb(q.done / 1e6, t) + ' / ' + fmtMb(q.total / 1e6, t);
        row.querySelector('progress').value = q.total ? q.done / q.total : 0;
        return;
      }
    }
    draw();
  });
  // Every report of the session means it started, ended or was replaced.
  listen('voice:session', () => {
    panel.sessionError = '';
    refresh();
  });
  listen('voice:page', (p) => {
    panel.pageState = typeof p?.state === 'string' ? p.state : null;
    draw();
  });
  listen('voice:event', (p) => {
    const e = p?.event;
    if (!e || typeof e !== 'object') return;
    if (e.type === 'heard') panel.live = { heard: String(e.text ?? ''), translated: '', speaker: e.speaker, gender: e.gender };
    else if (e.type === 'translated') {
      if (!panel.live) panel.live = { heard: '', speaker: e.speaker, gender: e.gender };
      panel.live.translated = String(e.text ?? '');
      // Translations come again: the failure is over.
      panel.sessionError = '';
    } else if (e.type === 'error' && e.fatal === true) panel.error = msg(String(e.message ?? ''));
    else if (e.type === 'error') panel.sessionError = msg(String(e.message ?? ''));
    else return;
    draw();
  });

  return { root, refresh, draw, state: panel };
}
