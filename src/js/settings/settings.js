// The settings dialog: sections on the left, the form on the right. Edits stay in the form until
// "Сохранить"; the look and the interface language are tried out in place and applied with
// "Применить". Each section's pane is a module of panes/, built on the context `c` made here;
// a pane returns the hooks the dialog calls:
//   open()      the dialog opens: fill the pane from the saved settings and draw it
//   opened()    after the first section is shown
//   draw()      redraw after a language switch while the dialog is open
//   values()    the pane's part of the form values that "Сохранить" sends
//   reset()     a section (any) is shown
//   shown()     this pane's section is shown
//   saving()    "Сохранить" was pressed: what to apply once the form is saved

import { lookFrom, sameLook, savePatch } from './logic.js';
import { ICONS } from '../shared/popup-cards.js';
import { errorText } from '../shared/error-text.js';
import { generalPane } from './panes/general.js';
import { appearancePane } from './panes/appearance.js';
import { languagePane } from './panes/language.js';
import { agentPane } from './panes/agent.js';
import { translatePane } from './panes/translate.js';
import { aiPane } from './panes/ai.js';
import { noisePane } from './panes/noise.js';
import { passwordsPane } from './panes/passwords.js';
import { updatesPane } from './panes/updates.js';

const SECTIONS = [
  ['general', 'Основные', generalPane],
  ['appearance', 'Оформление', appearancePane],
  ['language', 'Язык', languagePane],
  ['agent', 'Zarn-агент', agentPane],
  ['translate', 'Перевод', translatePane],
  ['ai', 'ИИ', aiPane],
  ['noise', 'Шумоподавление', noisePane],
  ['passwords', 'Пароли', passwordsPane],
  ['updates', 'Обновления', updatesPane],
];

export function setupSettings(ui) {
  const el = ui.el;
  const i18n = window.vkI18n;
  const theme = window.vkTheme;
  const t = (s, ...v) => i18n.t(s, ...v);
  const msg = (s) => i18n.msg(s);
  const invoke = ui.invoke || ((cmd, args) => window.__VELOK__.invoke(cmd, args));
  const dialog = document.getElementById('settings-dialog') || document.body.appendChild(el('dialog', { id: 'settings-dialog' }));
  dialog.classList.add('settings-dialog');

  let closedWith = null;
  const saved = () => ui.state.settings || {};
  ui.redraw = ui.redraw || {};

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

  // What every pane builds on.
  const c = {
    ui, el, t, msg, invoke, i18n, theme, dialog, form, saved,
    field: (label, control) => el('label', { class: 'field' }, label, control),
    check: (name, label) => el('label', { class: 'check' }, el('input', { type: 'checkbox', name }), el('span', {}, label)),
    status: () => el('p', { class: 'st-status', 'data-no-i18n': true }),
    options(select, list, selected) {
      select.replaceChildren(...list.map(([value, text]) => el('option', { value, selected: value === selected }, text)));
    },
    values: () => formValues(),
    // Closes the dialog without saving.
    cancel() {
      closedWith = 'cancel';
      dialog.close('cancel');
    },
  };

  const paneOf = {};
  const pane = {};
  for (const [id, label, build] of SECTIONS) {
    nav.append(el('button', { type: 'button', 'data-section': id, 'data-pane': id, onclick: () => showSection(id) },
      id === 'updates' ? updatesIcon() : null, label));
    paneOf[id] = el('section', { class: 'st-pane pane', 'data-section': id, 'data-pane': id, hidden: true });
    panes.append(paneOf[id]);
    pane[id] = build(c, paneOf[id]);
  }
  const each = (hook) => Object.values(pane).map((p) => p[hook]?.());

  i18n.apply(dialog);

  // ---- behaviour
  function showSection(id) {
    if (!paneOf[id] || nav.querySelector(`[data-section="${id}"]`).hidden) return false;
    for (const b of nav.children) b.classList.toggle('active', b.dataset.section === id);
    for (const [k, p] of Object.entries(paneOf)) {
      p.hidden = k !== id;
      p.classList.toggle('active', k === id);
    }
    each('reset');
    pane[id].shown?.();
    return true;
  }

  function openToolbarSettings() {
    open('appearance');
    pane.appearance.show('toolbar');
  }

  function drawVersion() {
    version.textContent = 'Velok App ' + (ui.state.version || '');
  }

  function formValues() {
    return Object.assign({}, ...each('values'));
  }

  // ---- open and close
  function open(section, sub) {
    ui.hideStudio?.();
    each('open');
    drawVersion();
    showSection('general');
    if (section) showSection(section);
    if (section === 'ai' && sub) pane.ai.show(sub);
    each('opened');
    closedWith = null;
    dialog.returnValue = '';
    ui.coverView?.('settings', true);
    ui.openModal ? ui.openModal(dialog) : dialog.showModal();
  }

  form.addEventListener('submit', (e) => {
    closedWith = e.submitter ? e.submitter.value : 'cancel';
  });

  dialog.addEventListener('close', async () => {
    // The event comes a moment after the closing: a dialog opened again meanwhile keeps its
    // cover and its view.
    if (!dialog.open) {
      ui.coverView?.('settings', false);
      pane.appearance.show(null);
    }
    // The page closes dialogs with the value of the button pressed; a dialog closed some other
    // way (Escape, the veil, the configuration import) saves nothing.
    const how = closedWith || dialog.returnValue;
    closedWith = null;
    if (how !== 'save') return;
    const after = each('saving').filter(Boolean);
    try {
      ui.state.settings = await invoke('settings_update', { patch: savePatch(formValues()) });
      for (const apply of after) await apply();
      ui.redraw?.model?.();
      ui.redraw?.noise?.();
    } catch (e) {
      ui.toast(t('Ошибка: {0}', msg(errorText(e))));
    }
  });

  // Redrawn after every language switch while the dialog is open.
  ui.redraw.settingsDialog = () => {
    if (!dialog.open) return;
    i18n.apply(dialog);
    drawVersion();
    each('draw');
  };
  ui.redraw.appearancePane = () => pane.appearance.profileChanged();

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
  if (ui.toolbar) ui.toolbar.onQuick = () => c.cancel();
  ui.onCommand?.('app:about', () => open('updates'));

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
      showAppearance: (view) => pane.appearance.show(view),
      showSection,
      showAi: (view) => pane.ai.show(view),
      agentChanged: (settings) => pane.agent.agentChanged(settings),
      follow,
      dialog
  };
}
