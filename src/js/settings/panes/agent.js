// The agent pane: the chat-completions endpoint, model (with the server's list), key, temperature
// and step limit; and the gateway of the infrastructure's services while the agent uses it.

import { modelListArgs } from '../logic.js';
import { errorText } from '../../shared/error-text.js';

export function agentPane(c, pane) {
  const { ui, el, t, msg, invoke, form, field, check } = c;
  const baseUrl = el('input', { type: 'url', name: 'llmBaseUrl', spellcheck: 'false', placeholder: 'https://api.example.com/v1/', 'data-no-i18n': true });
  const model = el('input', { type: 'text', name: 'llmModel', list: 'st-models', spellcheck: 'false', 'data-no-i18n': true });
  const models = el('datalist', { id: 'st-models' });
  const apiKey = el('input', { type: 'password', name: 'llmApiKey', autocomplete: 'off', 'data-no-i18n': true });
  const clearKey = check('clearApiKey', 'удалить сохранённый ключ');
  const modelsBtn = el('button', { type: 'button', class: 'btn', onclick: loadModels }, 'Загрузить модели');
  const modelStatus = c.status();
  // The gateway of the infrastructure's services, offered only while the agent uses it.
  const gatewayUrl = el('input', { type: 'url', name: 'infraMcpUrl', spellcheck: 'false', autocomplete: 'off', 'data-no-i18n': true });
  const gatewayStatus = el('p', { id: 'infra-mcp-status', class: 'st-status', 'data-no-i18n': true });
  const gatewayCheck = el('button', { type: 'button', id: 'infra-mcp-check', class: 'btn', onclick: checkGateway }, 'Проверить');
  const gateway = el('div', { id: 'infra-mcp', class: 'st-gateway', hidden: true },
    el('h3', {}, 'Сервисы инфраструктуры'),
    el('p', { class: 'st-hint' }, 'Zarn работает с почтой, календарём, контактами и другими сервисами через шлюз API инфраструктуры от имени вошедшего пользователя. Изменения выполняются только после подтверждения в чате.'),
    field('Адрес шлюза API (MCP)', gatewayUrl),
    el('div', { class: 'st-row' }, gatewayCheck), gatewayStatus);
  pane.append(
    field('Адрес API', baseUrl),
    el('div', { class: 'st-row' }, field('Модель', model), modelsBtn), models, modelStatus,
    field('API-ключ', apiKey), clearKey,
    field('Температура', el('input', { type: 'number', name: 'llmTemperature', min: '0', max: '2', step: '0.1' })),
    field('Лимит шагов', el('input', { type: 'number', name: 'agentMaxSteps', min: '1', max: '100', step: '1' })),
    gateway);

  function drawKeyHint() {
    apiKey.placeholder = c.saved().hasApiKey ? t('ключ сохранён — оставьте пустым, чтобы не менять') : 'sk-…';
  }

  async function loadModels() {
    modelsBtn.disabled = true;
    modelStatus.textContent = t('Загружаю список моделей…');
    try {
      const ids = await invoke('llm_models', modelListArgs(c.values()));
      const list = Array.isArray(ids) ? ids.map(String) : [];
      models.replaceChildren(...list.map((id) => el('option', { value: id })));
      modelStatus.textContent = list.length
        ? t('Моделей: {0}. Выберите в поле «Модель».', list.length)
        : t('Сервер не вернул ни одной модели');
      if (list.length && !list.includes(model.value)) {
        model.value = '';
        model.focus();
        if (model.showPicker) try { model.showPicker(); } catch (e) { /* not offered here */ }
      }
    } catch (e) {
      modelStatus.textContent = t('Не удалось загрузить модели') + ': ' + msg(errorText(e));
    } finally {
      modelsBtn.disabled = false;
    }
  }

  // Saves the typed address at once and opens a new session on it.
  async function checkGateway() {
    gatewayCheck.disabled = true;
    gatewayStatus.textContent = t('Подключаюсь к шлюзу…');
    try {
      const url = gatewayUrl.value.trim();
      ui.state.settings = await invoke('settings_update', { patch: { infraMcpUrl: url } });
      const result = await invoke('infra_mcp_tools', { force: true });
      if (result && result.ok === true) {
        const count = Array.isArray(result.tools) ? result.tools.length : 0;
        gatewayStatus.textContent = t('Подключено: {0}. Инструментов: {1}.', result.url, count);
      } else {
        gatewayStatus.textContent = t('Не удалось подключиться') + ': ' + msg(String(result?.error ?? ''));
      }
    } catch (e) {
      gatewayStatus.textContent = t('Не удалось подключиться') + ': ' + msg(errorText(e));
    } finally {
      gatewayCheck.disabled = false;
    }
  }

  return {
    open() {
      const s = c.saved();
      const f = form.elements;
      f.llmBaseUrl.value = s.llmBaseUrl || '';
      f.llmModel.value = s.llmModel || '';
      f.llmApiKey.value = '';
      f.clearApiKey.checked = false;
      modelStatus.textContent = '';
      f.infraMcpUrl.value = s.infraMcpUrl || '';
      gatewayUrl.placeholder = t('автоматически: https://mcp.<хост>/mcp');
      gatewayStatus.textContent = '';
      f.llmTemperature.value = String(s.llmTemperature ?? 0.3);
      f.agentMaxSteps.value = String(s.agentMaxSteps ?? 25);
      drawKeyHint();
      gateway.hidden = ui.gatewayToolsOn?.() !== true;
    },
    draw: drawKeyHint,
    values() {
      const f = form.elements;
      return {
        llmBaseUrl: f.llmBaseUrl.value, llmModel: f.llmModel.value, llmApiKey: f.llmApiKey.value,
        clearApiKey: f.clearApiKey.checked, llmTemperature: f.llmTemperature.value,
        agentMaxSteps: f.agentMaxSteps.value, infraMcpUrl: f.infraMcpUrl.value,
      };
    },
    // The studio pane switched the agent's model: the form follows, so saving keeps the switch.
    agentChanged(settings) {
      const f = form.elements;
      f.llmBaseUrl.value = settings?.llmBaseUrl || '';
      f.llmModel.value = settings?.llmModel || '';
    },
  };
}
