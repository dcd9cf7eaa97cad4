// The language pane: the grid of interface languages with a sample line in the one picked; the
// pick is tried out with "Применить" or on saving.

import { latestOnly, sampleLine, secondLabel } from '../logic.js';

export function languagePane(c, pane) {
  const { ui, el, t, invoke, i18n } = c;
  let pendingLang = 'en';
  const latestSample = latestOnly();
  const savedLang = () => c.saved().language || 'en';

  const grid = el('div', { class: 'st-langs', role: 'radiogroup', 'data-no-i18n': true });
  const sample = el('p', { class: 'st-sample' }, el('b', {}, 'Пример:'), ' ', el('span', { 'data-no-i18n': true }));
  const langStatus = c.status();
  const langApply = el('button', { type: 'button', class: 'btn primary', onclick: () => applyLanguage(pendingLang) }, 'Применить');
  const langRevert = el('button', { type: 'button', class: 'btn', onclick: () => pickLanguage(savedLang()) }, 'Отменить выбор');
  const engineHint = el('p', { class: 'st-hint', id: 'lang-engine-hint' },
    'Меню и диалоги браузера переходят на новый язык сразу, его собственные страницы (например, страница ошибки) — после перезапуска программы.');
  pane.append(el('h3', {}, 'Язык интерфейса'), grid, sample, el('div', { class: 'st-row' }, langApply, langRevert), langStatus, engineHint);

  function drawLanguages() {
    const uiLang = i18n.lang;
    grid.replaceChildren(...i18n.LANGUAGES.map((l, i) => el('button', {
      type: 'button', role: 'radio', 'data-code': l.code,
      class: 'st-lang' + (l.code === pendingLang ? ' selected' : '') + (l.code === savedLang() ? ' current' : ''),
      'aria-checked': l.code === pendingLang ? 'true' : 'false',
      style: `animation-delay: ${18 * Math.min(i, 13)}ms`,
      onclick: () => pickLanguage(l.code),
    }, el('b', {}, l.name), el('small', {}, secondLabel(l, uiLang)))));
    const changed = pendingLang !== savedLang();
    langApply.disabled = !changed;
    langRevert.disabled = !changed;
    langStatus.textContent = changed ? t('Выбран новый язык — нажмите «Применить»') : '';
  }

  async function drawSample() {
    const answer = await latestSample(i18n.fetchDict(pendingLang).then((d) => sampleLine(d, pendingLang)));
    if (answer) sample.lastChild.textContent = answer.value;
  }

  function pickLanguage(code) {
    pendingLang = code;
    drawLanguages();
    drawSample();
  }

  async function applyLanguage(code) {
    const next = await invoke('settings_update', { patch: { language: code } });
    ui.state.settings = next;
    await i18n.load(next.language);
    i18n.apply(document.body);
    pendingLang = next.language;
    for (const redraw of Object.values(ui.redraw || {})) if (typeof redraw === 'function') redraw();
    const own = i18n.LANGUAGES.find((l) => l.code === next.language);
    if (own) ui.toast(t('Язык интерфейса: {0}', own.name));
  }
  ui.setLanguage = (code) => applyLanguage(code);

  return {
    open() {
      pendingLang = savedLang();
      drawLanguages();
      drawSample();
    },
    draw: drawLanguages,
    // The language picked when "Сохранить" was pressed is applied after the form is saved.
    saving() {
      const lang = pendingLang;
      return async () => {
        if (lang !== savedLang()) await applyLanguage(lang);
      };
    },
  };
}
