// The settings pane of the local model studio: status, install and update, start and stop,
// the studio's folder, its log, and the agent's link to the studio's models. Everything it
// shows comes from the studio status and its events; it keeps only the last status, the
// running action, the last error, the model list and the agent's model before the switch.

import { errorText } from '../shared/error-text.js';

export const PREV_KEY = 'velok.studio.prev';
export const LOG_LINES = 40;

// The status line: what it says and how its dot looks, first rule that holds.
export function statusLine(st, busy) {
  if (busy === 'install' || st.installing) return { text: 'Устанавливается…', state: 'busy' };
  if (busy === 'start' || st.starting) return { text: 'Запускается…', state: 'busy' };
  if (!st.installed) return { text: 'Не установлена', state: 'off' };
  if (st.running) return { text: 'Запущена: {0}', arg: st.url, state: 'on' };
  return { text: 'Установлена, не запущена', state: 'off' };
}

// The buttons for a status, as [label, action] pairs in the order they are drawn.
export function studioButtons(st) {
  if (!st.installed) return [['Установить', 'install']];
  const out = [['Открыть студию', 'open']];
  if (st.running) {
    if (st.ours) out.push(['Остановить', 'stop']);
  } else {
    out.push(['Запустить', 'start']);
  }
  out.push(['Обновить студию', 'update']);
  return out;
}

export function readPrev(storage) {
  try {
    const v = JSON.parse(storage.getItem(PREV_KEY));
    return v && typeof v === 'object' && typeof v.base === 'string'
      ? { base: v.base, model: typeof v.model === 'string' ? v.model : '' } : null;
  } catch {
    return null;
  }
}

export function appendLog(log, line) {
  const next = [...(log || []), line];
  return next.length > LOG_LINES ? next.slice(next.length - LOG_LINES) : next;
}

export function setupStudio({ $, el, t, msg, zarn, settings, onAgent, openPanel, onState,
  defaultBaseUrl, storage = window.localStorage }) {
  let st = null;
  let busy = '';
  let error = '';
  // The action whose failure `error` tells.
  let errorOf = '';
  // What the user has typed into the key field: a redraw keeps it, and a key the studio
  // refused stays there to be corrected. It goes once the studio has taken it.
  let typedKey = '';
  let models = null;
  let logOpen = false;
  let logBox = null;

  const body = () => $('#studio-body');

  async function refresh() {
    st = await zarn.studio.state();
    onState?.(st);
    draw();
  }

  async function run(what, work) {
    if (busy) return;
    busy = what;
    error = '';
    errorOf = '';
    if (what === 'install' || what === 'start') logOpen = true;
    draw();
    try {
      await work();
    } catch (e) {
      error = msg(errorText(e));
      errorOf = what;
    } finally {
      busy = '';
      await refresh().catch(() => draw());
    }
  }

  async function switchTo(model) {
    const current = settings() || {};
    if (!st.agent) {
      try {
        storage.setItem(PREV_KEY, JSON.stringify({ base: current.llmBaseUrl || '', model: current.llmModel || '' }));
      } catch { /* storage refused */ }
    }
    onAgent?.(await zarn.settings.update({ llmBaseUrl: st.api, llmModel: model }));
  }

  async function connect(key) {
    const list = await zarn.studio.connect(key);
    typedKey = '';
    models = Array.isArray(list) ? list : [];
    if (!models.length) throw new Error('В студии нет моделей: загрузите модель в студии и попробуйте ещё раз');
    await switchTo(models[0]);
  }

  async function restore() {
    const prev = readPrev(storage) || { base: defaultBaseUrl, model: '' };
    onAgent?.(await zarn.settings.update({ llmBaseUrl: prev.base, llmModel: prev.model }));
    models = null;
  }

  async function pickFolder() {
    const folder = await zarn.studio.pickFolder();
    if (!folder) return;
    await zarn.settings.update({ studioHome: folder });
  }

  const actions = {
    install: () => run('install', () => zarn.studio.install()),
    update: () => run('install', () => zarn.studio.install()),
    start: () => run('start', () => zarn.studio.start()),
    stop: () => run('stop', () => zarn.studio.stop()),
    open: () => run('start', () => openPanel()),
  };

  function draw() {
    const root = body();
    if (!root || !st) return;
    logBox = null;
    if (!st.available) {
      root.replaceChildren(el('p', { class: 'st-hint' }, t('Студия моделей работает только на компьютере')));
      return;
    }
    const line = statusLine(st, busy);
    const locked = !!busy || st.installing || st.starting;
    const parts = [];
    parts.push(el('p', { class: 'studio-status', 'data-t': 'studio:status', 'data-state': line.state },
      el('i', { class: 'studio-dot' }), el('span', {}, t(line.text, line.arg))));

    const dataT = { install: 'studio:install', open: 'studio:open', stop: 'studio:stop', start: 'studio:start' };
    parts.push(el('div', { class: 'st-row studio-buttons' }, studioButtons(st).map(([label, action]) =>
      el('button', {
        type: 'button',
        class: action === 'install' || action === 'open' ? 'btn primary' : 'btn',
        'data-t': dataT[action],
        title: action === 'update' ? t('Ещё раз запустить установщик Tessary: он обновляет студию') : null,
        disabled: locked,
        onclick: actions[action],
      }, t(label)))));

    const folderText = t('Папка: {0}', st.home || '—')
      + (st.freeGb !== null && st.freeGb !== undefined ? ' · ' + t('свободно {0} ГБ', st.freeGb) : '');
    parts.push(el('div', { class: 'st-row studio-folder' },
      el('span', { class: 'studio-folder-text' }, folderText),
      el('button', {
        type: 'button', class: 'btn', 'data-t': 'studio:folder', disabled: locked,
        title: t('Установить Tessary на другой диск: туда же пойдут кэш загрузок, Python и модели'),
        onclick: () => run('folder', pickFolder),
      }, t('Выбрать папку…')),
      st.custom ? el('button', {
        type: 'button', class: 'btn', disabled: locked,
        onclick: () => run('folder', () => zarn.settings.update({ studioHome: '' })),
      }, t('По умолчанию')) : null));

    if (!st.installed && typeof st.freeGb === 'number' && st.freeGb < st.needGb) {
      parts.push(el('p', { class: 'st-hint studio-space', 'data-t': 'studio:space' },
        t('Мало места: для установки нужно не меньше {0} ГБ, а свободно {1} ГБ. Выберите папку на другом диске.', st.needGb, st.freeGb)));
    }
    // A refused key's reason stands beside the key field, below.
    const keyError = errorOf === 'connect' && st.installed;
    if (error && !keyError) parts.push(errorNote());

    const log = Array.isArray(st.log) ? st.log : [];
    if (log.length) {
      logBox = el('pre', { class: 'studio-log' }, log.join('\n'));
      const details = el('details', { class: 'studio-log-block', open: logOpen }, el('summary', {}, t('Журнал')), logBox);
      details.addEventListener('toggle', () => { logOpen = details.open; });
      parts.push(details);
    }

    if (st.installed) parts.push(...agentPart(locked, keyError ? error : ''));
    root.replaceChildren(...parts);
    if (logBox) logBox.scrollTop = logBox.scrollHeight;
  }

  const errorNote = (extra = {}) =>
    el('p', { class: 'st-error studio-error', 'data-t': 'studio:error', ...extra }, error);

  function agentPart(locked, refused) {
    const current = settings() || {};
    const key = el('input', {
      type: 'password', name: 'studioKey', autocomplete: 'off', spellcheck: 'false', 'data-no-i18n': true,
      placeholder: st.keySaved ? t('ключ сохранён') : 'sk-unsloth-…',
      'aria-invalid': refused ? 'true' : null, 'aria-describedby': refused ? 'studio-key-error' : null,
    });
    key.value = typedKey;
    key.addEventListener('input', () => { typedKey = key.value; });
    const out = [el('h3', {}, t('Модели студии для Zarn-агента'))];
    if (st.agent) {
      out.push(el('p', { class: 'studio-agent', 'data-t': 'studio:agent' },
        t('Zarn-агент работает с моделью студии: {0}.', current.llmModel || '—')));
    }
    out.push(el('div', { class: 'st-row studio-key' }, key,
      el('button', {
        type: 'button', class: 'btn', 'data-t': 'studio:connect', disabled: locked,
        onclick: () => {
          const typed = key.value.trim();
          run('connect', () => connect(typed));
        },
      }, st.agent ? t('Обновить список') : t('Подключить к агенту'))));
    if (refused) out.push(errorNote({ id: 'studio-key-error', class: 'st-error studio-error studio-key-error' }));
    if (st.agent && models && models.length > 1) {
      const select = el('select', { 'data-t': 'studio:model', 'data-no-i18n': true, disabled: locked },
        models.map((m) => el('option', { value: m, selected: m === current.llmModel }, m)));
      select.addEventListener('change', () => run('connect', () => switchTo(select.value)));
      out.push(el('label', { class: 'field' }, t('Модель агента'), select));
    }
    out.push(el('p', { class: 'st-hint' },
      t('Ключ создаётся в студии: аватар Tessary внизу слева → Settings → API → Create. Пока агент работает с моделью студии, студия запускается сама, когда нужна.')));
    if (st.agent) {
      out.push(el('button', {
        type: 'button', class: 'btn', 'data-t': 'studio:restore', disabled: locked,
        onclick: () => run('connect', restore),
      }, t('Вернуть прежнюю модель агента')));
    }
    return out;
  }

  zarn.studio.onState((status) => {
    st = status;
    onState?.(st);
    draw();
  });
  zarn.studio.onLog((p) => {
    if (!st || typeof p?.line !== 'string') return;
    st = { ...st, log: appendLog(st.log, p.line) };
    if (logBox) {
      logBox.textContent = st.log.join('\n');
      logBox.scrollTop = logBox.scrollHeight;
    } else {
      draw();
    }
  });

  return {
    open: () => refresh().catch(() => {}),
    async launch() {
      await refresh();
      if (st?.installed) openPanel().catch(() => {});
      return !!st?.installed;
    },
    status: () => st,
  };
}
