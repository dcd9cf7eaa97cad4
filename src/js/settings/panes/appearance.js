// The appearance pane: its cards, then one view: the look (theme, colour and styles, tried out
// on a preview and applied with "Применить"), the toolbar list or the avatar.

import { customAccent, isPresetAccent, lookFrom, sameLook } from '../logic.js';
import { setupAvatarView } from '../avatar.js';

const SEGMENTS = [
  ['theme', 'Тема', [['system', 'Как в системе'], ['light', 'Светлая'], ['dark', 'Тёмная']]],
  ['tabStyle', 'Подсветка активной вкладки',
    [['classic', 'Классическая'], ['line', 'Полоса сверху'], ['pill', 'Капсула']]],
  ['chromeStyle', 'Панели вкладок и адресной строки',
    [['plain', 'Нейтральные'], ['tinted', 'С оттенком'], ['accent', 'Цветные']]],
  ['newtabBg', 'Фон новой вкладки', [['plain', 'Однотонный'], ['gradient', 'Сияние'],
    ['aurora', 'Аврора'], ['dots', 'Точки'], ['accent', 'Насыщенный']]],
];

export function appearancePane(c, pane) {
  const { ui, el, t, msg, invoke, theme, dialog } = c;
  let pendingLook = null;
  const savedLook = () => lookFrom(c.saved(), theme.DEFAULTS);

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
  pane.append(cards, lookView, toolbarView, avatar.view);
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
  const customBtn = el('button', { type: 'button', class: 'btn st-custom-btn' }, 'Свой цвет');
  const segs = {};
  const segBlocks = SEGMENTS.map(([key, label, options]) => {
    const seg = el('div', { class: 'seg', role: 'radiogroup' },
      options.map(([value, text]) => el('button', { type: 'button', 'data-value': value,
        onclick: () => setPending({ [key]: value }) }, text)));
    segs[key] = seg;
    return el('div', { class: 'field' }, label, seg);
  });
  const lookStatus = c.status();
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
    const col = customAccent(customText.value);
    if (col) setPending({ accent: col }, false, true);
  });

  const signedIn = () => ui.state.profile?.signedIn === true && ui.state.infra?.configured === true;

  // The pane shows its cards, or one view: 'look', 'toolbar' or 'avatar'.
  function showAppearance(view) {
    const on = signedIn();
    if (view === 'avatar' && !on) view = null;
    avatarCard.hidden = !on;
    avatar.view.hidden = view !== 'avatar';
    if (view === 'avatar') avatar.draw();
    cards.hidden = view !== null;
    lookView.hidden = view !== 'look';
    pane.classList.toggle('st-look-open', view === 'look');
    toolbarView.hidden = view !== 'toolbar';
    if (view === 'look') drawLook();
    if (view === 'toolbar') ui.toolbar?.draw(toolbarList);
    else {
      ui.toolbar?.hide();
      toolbarList.replaceChildren();
    }
  }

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

  window.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
    if (dialog.open && pendingLook) drawLook();
  });

  return {
    show: showAppearance,
    // A new profile (signed in or out, another picture) redraws the avatar card and its view.
    profileChanged() {
      if (!dialog.open) return;
      const on = signedIn();
      avatarCard.hidden = !on;
      if (!avatar.view.hidden) {
        if (on) avatar.draw();
        else showAppearance(null);
      }
    },
    open() {
      pendingLook = savedLook();
      drawLook();
    },
    draw() {
      drawLook();
      if (!toolbarView.hidden) ui.toolbar?.draw(toolbarList);
    },
    // Every section shown, this one too, starts at the cards: the toolbar's live miniature stops.
    reset: () => showAppearance(null),
    // The look tried out when "Сохранить" was pressed is applied after the form is saved.
    saving() {
      const look = pendingLook;
      return async () => {
        if (!sameLook(look, savedLook())) {
          pendingLook = look;
          await applyLook();
        }
      };
    },
  };
}
