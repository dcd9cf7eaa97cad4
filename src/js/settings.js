// The settings dialog: sections on the left, the form on the right. Edits stay in the form until
// "Сохранить"; the look and the interface language are tried out in place and applied with
// "Применить".

import {
  customAccent, isPresetAccent, latestOnly, lookFrom, modelListArgs, sameLook, sampleLine,
  savePatch, secondLabel,
} from './settings-logic.js';
import { setupUpdates } from './updates.js';
import { setupAvatarView } from './settings-avatar.js';
import { ICONS } from './popup-cards.js';
import { INFRA_TOOLS_ENABLED } from './agent-infra-tools.js';
import { setupVoiceSettings } from './speech/voice-settings.js';
import { languageNamer } from './speech/voice-popup.js';

const SECTIONS = [
  ['general', 'Основные'],
  ['appearance', 'Оформление'],
  ['language', 'Язык'],
  ['agent', 'Zarn-агент'],
  ['translate', 'Перевод'],
  ['ai', 'ИИ'],
  ['noise', 'Шумоподавление'],
  ['passwords', 'Пароли'],
  ['updates', 'Обновления'],
];

const SEGMENTS = [
  ['theme', 'Тема', [['system', 'Как в системе'], ['light', 'Светлая'], ['dark', 'Тёмная']]],
  ['tabStyle', 'Подсветка активной вкладки',
    [['classic', 'Классическая'], ['line', 'Полоса сверху'], ['pill', 'Капсула']]],
  ['chromeStyle', 'Панели вкладок и адресной строки',
    [['plain', 'Нейтральные'], ['tinted', 'С оттенком'], ['accent', 'Цветные']]],
  ['newtabBg', 'Фон новой вкладки', [['plain', 'Однотонный'], ['gradient', 'Сияние'],
    ['aurora', 'Аврора'], ['dots', 'Точки'], ['accent', 'Насыщенный']]],
];

const errorText = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

export function setupSettings(ui) {
  const el = ui.el;
  const i18n = window.vkI18n;
  const theme = window.vkTheme;
  const t = (s, ...v) => i18n.t(s, ...v);
  const msg = (s) => i18n.msg(s);
  const invoke = ui.invoke || ((cmd, args) => window.__VELOK__.invoke(cmd, args));
  const dialog = document.getElementById('settings-dialog') || document.body.appendChild(el('dialog', { id: 'settings-dialog' }));
  dialog.classList.add('settings-dialog');

  let pendingLook = null;
  let pendingLang = 'en';
  let closedWith = null;
  const latestSample = latestOnly();

  const saved = () => ui.state.settings || {};
  const savedLook = () => lookFrom(saved(), theme.DEFAULTS);
  const savedLang = () => saved().language || 'en';

  // ---- frame
  const nav = el('nav', { class: 'st-nav' });
  const panes = el('div', { class: 'st-panes' });
  const version = el('span', { class: 'st-version', 'data-no-i18n': true });
  const form = el('form', { method: 'dialog', class: 'st-form' },
    el('div', { class: 'st-body' }, nav, panes),
    el('footer', { class: 'st-foot' }, version,
      el('button', { value: 'cancel', class: 'btn' }, 'Отмена'),
      el('button', { value: 'save', class: 'btn primary' }, 'Сохранить')));
  dialog.replaceChildren(el('h2', {}, 'Настройки'), form);

  // The updates section's button carries the circular arrows of the update icon.
  const updatesIcon = () => {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'st-nav-icon');
    svg.setAttribute('aria-hidden', 'true');
    for (const d of ICONS.update) {
      const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  };
  const paneOf = {};
  for (const [id, label] of SECTIONS) {
    nav.append(el('button', { type: 'button', 'data-section': id, 'data-pane': id, onclick: () => showSection(id) },
      id === 'updates' ? updatesIcon() : null, label));
    paneOf[id] = el('section', { class: 'st-pane pane', 'data-section': id, 'data-pane': id, hidden: true });
    panes.append(paneOf[id]);
  }

  const field = (label, control) => el('label', { class: 'field' }, label, control);
  const check = (name, label) => el('label', { class: 'check' }, el('input', { type: 'checkbox', name }), el('span', {}, label));
  const status = () => el('p', { class: 'st-status', 'data-no-i18n': true });

  // ---- general
  const infraLine = el('p', { class: 'st-infra', 'data-no-i18n': true });
  const forgetBtn = el('button', { type: 'button', class: 'btn' }, 'Отключить');
  const engineSelect = el('select', { name: 'searchEngine', 'data-no-i18n': true });
  paneOf.general.append(
    el('h3', {}, 'Инфраструктура'), infraLine,
    el('div', { class: 'st-row' },
      el('button', { type: 'button', class: 'btn', onclick: importConfig }, 'Подключить конфиг…'), forgetBtn),
    field('Поисковая система', engineSelect));
  forgetBtn.addEventListener('click', forgetConfig);

  // ---- appearance: cards, then the look view or the toolbar view
  const cards = el('div', { class: 'st-cards' });
  const lookView = el('div', { class: 'st-look', hidden: true });
  const toolbarList = el('div', { class: 'st-toolbar-list' });
  const toolbarView = el('div', { class: 'st-toolbar', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAppearance(null) }, 'Назад'),
    toolbarList);
  const avatar = setupAvatarView({
    el, t, msg, invoke,
    action: (id) => invoke('popup_action', { id }),
    toast: (text) => ui.toast(text),
    crop: (file) => window.vkCropAvatar(file),
    back: () => showAppearance(null),
  });
  const avatarCard = el('button', { type: 'button', class: 'st-card', 'data-card': 'avatar', hidden: true,
    onclick: () => showAppearance('avatar') }, 'Аватар');
  paneOf.appearance.append(cards, lookView, toolbarView, avatar.view);
  cards.append(
    avatarCard,
    el('button', { type: 'button', class: 'st-card', onclick: () => showAppearance('look') }, 'Тема и оформление'),
    el('button', { type: 'button', class: 'st-card', 'data-card': 'toolbar', onclick: () => showAppearance('toolbar') },
      'Настройка панели инструментов'));

  const preview = el('div', { class: 'st-preview theme-scope', 'aria-hidden': 'true' },
    el('div', { class: 'pv-strip' },
      el('span', { class: 'tab pv-tab active' }, 'Новая вкладка'),
      el('span', { class: 'tab pv-tab' }, 'Почта'),
      el('span', { class: 'pv-plus' }, '+'),
      el('span', { class: 'pv-caption' }, el('i'), el('i'), el('i'))),
    el('div', { class: 'pv-bar' },
      el('span', { class: 'pv-round' }), el('span', { class: 'pv-round' }),
      el('span', { class: 'pv-addr', 'data-no-i18n': true }, 'mail.example.org'),
      el('span', { class: 'pv-badge', 'data-no-i18n': true }, '3'),
      el('img', { class: 'pv-agent', src: 'icons/zarn.svg', alt: '' }),
      el('span', { class: 'pv-avatar' })),
    el('div', { class: 'pv-page nt-preview' },
      el('img', { class: 'pv-logo', src: 'icons/app.png', alt: '' }),
      el('span', { class: 'pv-search' }, 'Поиск'),
      el('span', { class: 'pv-buttons' },
        el('span', { class: 'pv-btn' }, 'Отмена'), el('span', { class: 'pv-btn primary' }, 'Сохранить'))));
  const swatches = el('div', { class: 'st-swatches', role: 'radiogroup' });
  const picker = el('input', { type: 'color', class: 'st-picker' });
  const customText = el('input', { type: 'text', class: 'st-custom', maxlength: '7', spellcheck: 'false', 'data-no-i18n': true });
  const customBtn = el('button', { type: 'button', class: 'st-custom-btn' }, 'Свой цвет');
  const segs = {};
  const segBlocks = SEGMENTS.map(([key, label, options]) => {
    const seg = el('div', { class: 'seg', role: 'radiogroup' },
      options.map(([value, text]) => el('button', { type: 'button', 'data-value': value,
        onclick: () => setPending({ [key]: value }) }, text)));
    segs[key] = seg;
    return el('div', { class: 'field' }, label, seg);
  });
  const lookStatus = status();
  const lookApply = el('button', { type: 'button', class: 'btn primary', onclick: applyLook }, 'Применить');
  const lookRevert = el('button', { type: 'button', class: 'btn', onclick: () => setPending(savedLook(), true) }, 'Отменить изменения');
  lookView.append(
    el('button', { type: 'button', class: 'st-back', onclick: () => showAppearance(null) }, 'Назад'),
    preview,
    el('div', { class: 'st-look-controls' },
      segBlocks[0],
      el('div', { class: 'field' }, 'Цвет интерфейса',
        el('div', { class: 'st-accent-row' }, swatches, customBtn, picker, customText)),
      segBlocks.slice(1)),
    el('div', { class: 'st-row' }, lookApply, lookRevert,
      el('button', { type: 'button', class: 'btn', onclick: () => setPending({ ...theme.DEFAULTS }, true) }, 'По умолчанию')),
    lookStatus);
  customBtn.addEventListener('click', () => picker.click());
  picker.addEventListener('input', () => setPending({ accent: picker.value.toLowerCase() }));
  customText.addEventListener('input', () => {
    const c = customAccent(customText.value);
    if (c) setPending({ accent: c }, false, true);
  });

  // ---- language
  const grid = el('div', { class: 'st-langs', role: 'radiogroup', 'data-no-i18n': true });
  const sample = el('p', { class: 'st-sample' }, el('b', {}, 'Пример:'), ' ', el('span', { 'data-no-i18n': true }));
  const langStatus = status();
  const langApply = el('button', { type: 'button', class: 'btn primary', onclick: () => applyLanguage(pendingLang) }, 'Применить');
  const langRevert = el('button', { type: 'button', class: 'btn', onclick: () => pickLanguage(savedLang()) }, 'Отменить выбор');
  paneOf.language.append(el('h3', {}, 'Язык интерфейса'), grid, sample, el('div', { class: 'st-row' }, langApply, langRevert), langStatus);

  // ---- agent
  const baseUrl = el('input', { type: 'url', name: 'llmBaseUrl', spellcheck: 'false', placeholder: 'https://api.example.com/v1/', 'data-no-i18n': true });
  const model = el('input', { type: 'text', name: 'llmModel', list: 'st-models', spellcheck: 'false', 'data-no-i18n': true });
  const models = el('datalist', { id: 'st-models' });
  const apiKey = el('input', { type: 'password', name: 'llmApiKey', autocomplete: 'off', 'data-no-i18n': true });
  const clearKey = check('clearApiKey', 'удалить сохранённый ключ');
  const modelsBtn = el('button', { type: 'button', class: 'btn', onclick: loadModels }, 'Загрузить модели');
  const modelStatus = status();
  // The gateway of the infrastructure's services, offered only while the agent uses it.
  const gatewayUrl = el('input', { type: 'url', name: 'infraMcpUrl', spellcheck: 'false', autocomplete: 'off', 'data-no-i18n': true });
  const gatewayStatus = el('p', { id: 'infra-mcp-status', class: 'st-status', 'data-no-i18n': true });
  const gatewayCheck = el('button', { type: 'button', id: 'infra-mcp-check', class: 'btn', onclick: checkGateway }, 'Проверить');
  const gateway = el('div', { id: 'infra-mcp', class: 'st-gateway', hidden: true },
    el('h3', {}, 'Сервисы инфраструктуры'),
    el('p', { class: 'st-hint' }, 'Zarn работает с почтой, календарём, контактами и другими сервисами через шлюз API инфраструктуры от имени вошедшего пользователя. Изменения выполняются только после подтверждения в чате.'),
    field('Адрес шлюза API (MCP)', gatewayUrl),
    el('div', { class: 'st-row' }, gatewayCheck), gatewayStatus);
  paneOf.agent.append(
    field('Адрес API', baseUrl),
    el('div', { class: 'st-row' }, field('Модель', model), modelsBtn), models, modelStatus,
    field('API-ключ', apiKey), clearKey,
    field('Температура', el('input', { type: 'number', name: 'llmTemperature', min: '0', max: '2', step: '0.1' })),
    field('Лимит шагов', el('input', { type: 'number', name: 'agentMaxSteps', min: '1', max: '100', step: '1' })),
    gateway);

  // ---- translation, noise, passwords, updates
  const source = el('select', { name: 'translateSource', 'data-no-i18n': true });
  const target = el('select', { name: 'translateTarget', 'data-no-i18n': true });
  paneOf.translate.append(field('Исходный язык', source), field('Язык перевода', target));
  paneOf.noise.append(check('noiseSuppression', 'Шумоподавление микрофона в веб-страницах'));

  // ---- AI: a choice of two views, the simultaneous translation and the local model studio
  const aiCards = el('div', { class: 'st-cards st-ai-cards' });
  const voiceMount = el('div', { class: 'st-voice', 'data-no-i18n': true });
  const voiceView = el('div', { class: 'st-ai-view', 'data-view': 'voice', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAi(null) }, 'ИИ'),
    el('fieldset', { class: 'voice-pane' }, el('legend', {}, 'Синхронный перевод'),
      el('p', { class: 'st-hint' }, 'Голос видео и звонков во вкладке переводится на ваш язык. Речь распознаётся и озвучивается на компьютере, переводит сервис перевода; без сети или по вашему выбору перевод тоже идёт на компьютере. Включается кнопкой с наушниками в адресной строке (Ctrl+Shift+U).'),
      voiceMount));
  // Set up on first opening, from the voice state of that moment.
  let voiceSettings = null;
  const openVoiceSettings = () => {
    if (!ui.zarn?.voice?.panelCall) return;
    voiceSettings ??= setupVoiceSettings({
      mount: voiceMount, invoke: ui.zarn.voice.panelCall, listen: ui.zarn.voice.panelListen,
      t, msg, langName: (code, russian) => languageNamer(i18n.lang)(code, russian),
    });
    voiceSettings.open();
  };
  const studioView = el('div', { class: 'st-ai-view', 'data-view': 'studio', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAi(null) }, 'ИИ'),
    el('fieldset', { id: 'studio-pane', class: 'studio-pane' },
      el('legend', { 'data-no-i18n': true }, 'Tessary Studio'),
      el('p', { class: 'st-hint' }, 'Запуск, дообучение (LoRA, QLoRA) и экспорт моделей на этом компьютере. Unsloth ставится отдельно официальным установщиком и занимает несколько гигабайт; студия доступна только с этого компьютера. Её интерфейс распространяется под лицензией AGPL-3.0, ядро под Apache 2.0.'),
      el('div', { id: 'studio-body' })));
  const voiceCard = el('button', { type: 'button', class: 'st-card', 'data-card': 'voice', onclick: () => showAi('voice') },
    el('b', {}, 'Синхронный перевод'), el('small', {}, 'Перевод голоса из видео и звонков во вкладке'));
  const studioCard = el('button', { type: 'button', class: 'st-card', 'data-card': 'studio', onclick: () => showAi('studio') },
    el('img', { src: 'icons/studio.svg', alt: '' }), el('b', { 'data-no-i18n': true }, 'Tessary Studio'),
    el('small', {}, 'Модели на этом компьютере: запуск, дообучение и экспорт'));
  aiCards.append(voiceCard, studioCard);
  paneOf.ai.append(aiCards, voiceView, studioView);
  const passwordList = el('div', { class: 'st-passwords', id: 'pw-list' });
  paneOf.passwords.append(check('savePasswords', 'предлагать сохранять пароли и заполнять формы входа'), passwordList,
    el('p', { class: 'st-hint', id: 'pw-storage-hint' }, 'Пароли хранятся только на этом компьютере, в файле, доступном лишь вашему пользователю.'));
  const updateVersion = el('div', { class: 'upd-version', id: 'update-version', 'data-no-i18n': true });
  const updateStatus = el('p', { class: 'upd-status', id: 'update-status', 'data-state': 'idle', 'data-no-i18n': true });
  const updateFill = el('span');
  const updateBar = el('div', { class: 'upd-bar', id: 'update-bar', hidden: true }, updateFill);
  const updateCheck = el('button', { type: 'button', class: 'btn', id: 'update-check' }, 'Проверить обновления');
  const updateInstall = el('button', { type: 'button', class: 'btn primary', id: 'update-install', hidden: true }, 'Обновить и перезапустить');
  const autoUpdate = check('autoUpdate', 'проверять обновления при запуске');
  paneOf.updates.append(el('fieldset', { id: 'updates', class: 'upd' },
    el('legend', {}, 'Обновления'),
    el('div', { class: 'upd-head' },
      el('img', { class: 'upd-logo', src: 'icons/app.png', alt: '', width: '48', height: '48' }),
      el('div', {}, el('div', { class: 'upd-name', 'data-no-i18n': true }, 'Velok App'), updateVersion)),
    updateStatus, updateBar,
    el('div', { class: 'st-row' }, updateCheck, updateInstall), autoUpdate));
  const updates = setupUpdates({
    version: updateVersion, status: updateStatus, bar: updateBar, barFill: updateFill,
    check: updateCheck, install: updateInstall, auto: autoUpdate.querySelector('input'),
  }, { zarn: ui.zarn, t, msg, toast: ui.toast, currentVersion: () => ui.state.version });

  i18n.apply(dialog);

  // ---- behaviour
  function showSection(id) {
    if (!paneOf[id] || nav.querySelector(`[data-section="${id}"]`).hidden) return false;
    for (const b of nav.children) b.classList.toggle('active', b.dataset.section === id);
    for (const [k, p] of Object.entries(paneOf)) {
      p.hidden = k !== id;
      p.classList.toggle('active', k === id);
    }
    // Leaving the pane stops the toolbar's live miniature; coming back shows the cards.
    showAppearance(null);
    // The pane checks for updates once per run.
    if (id === 'updates') updates.openUpdates();
    if (id === 'ai') showAi(null);
    return true;
  }

  // The AI section shows its cards, or one view: 'voice' or 'studio' (not on phones).
  function showAi(view) {
    const phone = ui.isPhone?.() === true;
    if (phone && view !== 'voice') view = 'voice';
    studioCard.hidden = phone;
    aiCards.hidden = view !== null;
    voiceView.hidden = view !== 'voice';
    studioView.hidden = view !== 'studio';
    voiceView.querySelector('.st-back').hidden = phone;
    if (view === 'voice') openVoiceSettings();
    if (!phone) ui.studio?.open();
  }

  // The appearance pane shows its cards, or one view: 'look' or 'toolbar'.
  function showAppearance(view) {
    const signedIn = ui.state.profile?.signedIn === true && ui.state.infra?.configured === true;
    if (view === 'avatar' && !signedIn) view = null;
    avatarCard.hidden = !signedIn;
    avatar.view.hidden = view !== 'avatar';
    if (view === 'avatar') avatar.draw();
    cards.hidden = view !== null;
    lookView.hidden = view !== 'look';
    toolbarView.hidden = view !== 'toolbar';
    if (view === 'look') drawLook();
    if (view === 'toolbar') ui.toolbar?.draw(toolbarList);
    else {
      ui.toolbar?.hide();
      toolbarList.replaceChildren();
    }
  }

  function openToolbarSettings() {
    open('appearance');
    showAppearance('toolbar');
  }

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

  function options(select, list, selected) {
    select.replaceChildren(...list.map(([value, text]) => el('option', { value, selected: value === selected }, text)));
  }

  function drawCodeTexts() {
    const s = saved();
    const lang = i18n.lang;
    apiKey.placeholder = s.hasApiKey ? t('ключ сохранён — оставьте пустым, чтобы не менять') : 'sk-…';
    const langs = (ui.state.languages || []).map((l) => [l.code, nameOf(l, lang)]);
    const currentSource = source.value || s.translateSource || '';
    const currentTarget = target.value || s.translateTarget || 'ru';
    options(source, [['', t('Определять автоматически')], ...langs], currentSource);
    options(target, langs, currentTarget);
    const engines = (s.searchEngines || []).map((e) => [e.id, t(e.title)]);
    options(engineSelect, engines, engineSelect.value || s.searchEngine);
    version.textContent = 'Velok App ' + (ui.state.version || '');
  }

  function nameOf(l, lang) {
    return lang === 'ru' || !window.Intl || !Intl.DisplayNames ? l.name
      : (() => {
        try {
          const n = new Intl.DisplayNames([lang], { type: 'language' }).of(l.code);
          return n && n !== l.code ? n.charAt(0).toLocaleUpperCase(lang) + n.slice(1) : l.name;
        } catch (e) {
          return l.name;
        }
      })();
  }

  function fillForm() {
    const s = saved();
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
    source.value = '';
    target.value = '';
    engineSelect.value = '';
    drawCodeTexts();
    f.noiseSuppression.checked = s.noiseSuppression !== false;
    f.savePasswords.checked = s.savePasswords !== false;
    updates.onDialogOpen(s);
    gateway.hidden = !(ui.gatewayToolsOn ? ui.gatewayToolsOn() : INFRA_TOOLS_ENABLED);
  }

  function formValues() {
    const f = form.elements;
    return {
      llmBaseUrl: f.llmBaseUrl.value, llmModel: f.llmModel.value, llmApiKey: f.llmApiKey.value,
      clearApiKey: f.clearApiKey.checked, llmTemperature: f.llmTemperature.value,
      agentMaxSteps: f.agentMaxSteps.value, infraMcpUrl: f.infraMcpUrl.value,
      searchEngine: engineSelect.value, translateSource: source.value, translateTarget: target.value,
      noiseSuppression: f.noiseSuppression.checked, savePasswords: f.savePasswords.checked,
      autoUpdate: f.autoUpdate.checked,
    };
  }

  // ---- look
  function setPending(change, replace = false, typing = false) {
    pendingLook = replace ? lookFrom(change, theme.DEFAULTS) : { ...pendingLook, ...change };
    drawLook(typing);
    preview.classList.remove('flash');
    void preview.offsetWidth;
    preview.classList.add('flash');
  }

  function drawLook(typing = false) {
    theme.apply(pendingLook, preview, true);
    preview.setAttribute('data-newtab', pendingLook.newtabBg);
    for (const [key, seg] of Object.entries(segs)) {
      for (const b of seg.children) b.classList.toggle('active', b.dataset.value === pendingLook[key]);
    }
    swatches.replaceChildren(...theme.ACCENTS.map((a) => {
      const on = a.color === pendingLook.accent;
      return el('button', { type: 'button', class: 'swatch' + (on ? ' active' : ''), role: 'radio',
        'aria-checked': on ? 'true' : 'false', title: t(a.name), style: `--sw: ${a.color}; --sw-on: ${theme.textOn(a.color)}`,
        onclick: () => setPending({ accent: a.color }) },
      el('span', { class: 'swatch-name' }, t(a.name)));
    }));
    customBtn.classList.toggle('active', !isPresetAccent(pendingLook.accent, theme.ACCENTS));
    picker.value = theme.hex(pendingLook.accent);
    if (!typing) customText.value = theme.hex(pendingLook.accent);
    const changed = !sameLook(pendingLook, savedLook());
    lookApply.disabled = !changed;
    lookRevert.disabled = !changed;
    lookStatus.textContent = changed ? t('Изменения видны в предпросмотре') : '';
  }

  async function applyLook() {
    const next = await invoke('settings_update', { patch: { ...pendingLook } });
    ui.state.settings = next;
    theme.apply(next);
    pendingLook = lookFrom(next, theme.DEFAULTS);
    drawLook();
    ui.toast(t('Оформление применено'));
  }

  // ---- language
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

  // ---- model list and gateway
  async function loadModels() {
    modelsBtn.disabled = true;
    modelStatus.textContent = t('Загружаю список моделей…');
    try {
      const ids = await invoke('llm_models', modelListArgs(formValues()));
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

  // ---- infrastructure
  async function importConfig() {
    closedWith = 'cancel';
    dialog.close('cancel');
    const result = await invoke('infra_import', {}).catch((e) => ({ ok: false, error: errorText(e) }));
    if (result && result.ok === false && !result.canceled && result.error) ui.toast(result.error);
  }

  async function forgetConfig() {
    if (await invoke('ui_confirm', { message: t('Отключить инфраструктуру и удалить сохранённый конфиг?') })) {
      await invoke('infra_forget', {});
    }
  }

  // ---- open and close
  function open(section, sub) {
    ui.hideStudio?.();
    fillForm();
    pendingLook = savedLook();
    pendingLang = savedLang();
    drawLook();
    drawLanguages();
    drawSample();
    drawInfra();
    showSection('general');
    if (section) showSection(section);
    if (section === 'ai' && sub) showAi(sub);
    ui.redraw?.passwordList?.(passwordList);
    closedWith = null;
    dialog.returnValue = '';
    ui.coverView?.('settings', true);
    ui.openModal ? ui.openModal(dialog) : dialog.showModal();
  }

  form.addEventListener('submit', (e) => {
    closedWith = e.submitter ? e.submitter.value : 'cancel';
  });

  dialog.addEventListener('close', async () => {
    ui.coverView?.('settings', false);
    showAppearance(null);
    // The page closes dialogs with the value of the button pressed; a dialog closed some other
    // way (Escape, the veil, the configuration import) saves nothing.
    const how = closedWith || dialog.returnValue;
    closedWith = null;
    if (how !== 'save') return;
    const look = pendingLook;
    const lang = pendingLang;
    try {
      ui.state.settings = await invoke('settings_update', { patch: savePatch(formValues()) });
      if (!sameLook(look, savedLook())) {
        pendingLook = look;
        await applyLook();
      }
      if (lang !== savedLang()) await applyLanguage(lang);
      ui.redraw?.model?.();
      ui.redraw?.noise?.();
    } catch (e) {
      ui.toast(t('Ошибка: {0}', msg(errorText(e))));
    }
  });

  // Redrawn after every language switch while the dialog is open.
  ui.redraw = ui.redraw || {};
  ui.redraw.settingsDialog = () => {
    if (!dialog.open) return;
    i18n.apply(dialog);
    drawCodeTexts();
    drawInfra();
    drawLook();
    drawLanguages();
    if (!toolbarView.hidden) ui.toolbar?.draw(toolbarList);
    ui.redraw?.passwordList?.(passwordList);
  };
  // A new profile (signed in or out, another picture) redraws the avatar card and its view.
  ui.redraw.appearancePane = () => {
    if (!dialog.open) return;
    const signedIn = ui.state.profile?.signedIn === true && ui.state.infra?.configured === true;
    avatarCard.hidden = !signedIn;
    if (!avatar.view.hidden) {
      if (signedIn) avatar.draw();
      else showAppearance(null);
    }
  };
  window.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
    if (dialog.open && pendingLook) drawLook();
  });

  ui.onCommand?.('settings', () => open());
  // A pane named by the app menu opens only when it is listed; the general one is where the
  // dialog starts anyway (the menu's "Настройки" row names it).
  ui.onCommandPrefix?.('app:pane:', (name) => {
    const entry = [...nav.children].find((b) => b.dataset.section === name);
    if (name === 'general') open();
    else if (entry && !entry.hidden) open(name);
  });
  ui.onCommand?.('app:toolbar-settings', () => openToolbarSettings());
  // The list's quick-setup button works on the toolbar itself, which the dialog would cover.
  if (ui.toolbar) {
    ui.toolbar.onQuick = () => {
      closedWith = 'cancel';
      dialog.close('cancel');
    };
  }
  ui.onCommand?.('app:about', () => open('updates'));

  // The studio pane switched the agent's model: the form follows, so saving keeps the switch.
  function agentChanged(settings) {
    const f = form.elements;
    f.llmBaseUrl.value = settings?.llmBaseUrl || '';
    f.llmModel.value = settings?.llmModel || '';
  }

  // The settings as another window, a popup, an account page or this page changed them: this
  // page shows them too. Edits waiting in an open dialog stay as they are.
  async function follow(next)
  {
      if (!next || typeof next !== 'object')
          return;
      const before = saved();
      ui.state.settings = next;
      if (!sameLook(lookFrom(next, theme.DEFAULTS), lookFrom(before, theme.DEFAULTS)))
          theme.apply(next);
      const same = (key) => JSON.stringify(next[key]) === JSON.stringify(before[key]);
      if (!same('toolbar') && !ui.toolbar?.editing)
          ui.toolbar?.apply();
      if (!same('pinnedServices'))
          ui.redraw?.services?.();
      if ((next.language || 'en') !== (before.language || 'en')) {
          await i18n.load(next.language);
          // A later change to yet another language loads that one itself.
          if ((saved().language || 'en') !== (next.language || 'en'))
              return;
          i18n.apply(document.body);
          for (const redraw of Object.values(ui.redraw || {}))
              if (typeof redraw === 'function')
                  redraw();
          return;
      }
      ui.redraw?.model?.();
  }

  return {
      open,
      openToolbarSettings,
      showAppearance,
      showSection,
      showAi,
      agentChanged,
      follow,
      dialog
  };
}
