// The general pane: the infrastructure configuration (connect, disconnect) and the search engine.

import { errorText } from '../../shared/error-text.js';

export function generalPane(c, pane) {
  const { ui, el, t, msg, invoke, field } = c;
  const infraLine = el('p', { class: 'st-infra', 'data-no-i18n': true });
  const forgetBtn = el('button', { type: 'button', class: 'btn' }, 'Отключить');
  const engineSelect = el('select', { name: 'searchEngine', 'data-no-i18n': true });
  pane.append(
    el('h3', {}, 'Инфраструктура'), infraLine,
    el('div', { class: 'st-row' },
      el('button', { type: 'button', class: 'btn', onclick: importConfig }, 'Подключить конфиг…'), forgetBtn),
    field('Поисковая система', engineSelect));
  forgetBtn.addEventListener('click', forgetConfig);

  function infraText() {
    const infra = ui.state.infra;
    if (infra && infra.error) return t('Ошибка конфига: {0}.', msg(infra.error));
    if (infra && (infra.configured || infra.host)) return t('Подключено: {0}.', infra.host || '');
    return t('Конфиг не подключён.');
  }

  function drawInfra() {
    infraLine.textContent = infraText();
    const infra = ui.state.infra;
    forgetBtn.hidden = !(infra && (infra.configured || infra.host));
  }

  function drawEngines() {
    const engines = (c.saved().searchEngines || []).map((e) => [e.id, t(e.title)]);
    c.options(engineSelect, engines, engineSelect.value || c.saved().searchEngine);
  }

  // The import has a dialog of its own: this one closes without saving.
  async function importConfig() {
    c.cancel();
    const result = await invoke('infra_import', {}).catch((e) => ({ ok: false, error: errorText(e) }));
    if (result && result.ok === false && !result.canceled && result.error) ui.toast(result.error);
  }

  async function forgetConfig() {
    if (await invoke('ui_confirm', { message: t('Отключить инфраструктуру и удалить сохранённый конфиг?') })) {
      await invoke('infra_forget', {});
    }
  }

  return {
    open() {
      engineSelect.value = '';
      drawEngines();
      drawInfra();
    },
    draw() {
      drawEngines();
      drawInfra();
    },
    values: () => ({ searchEngine: engineSelect.value }),
  };
}
