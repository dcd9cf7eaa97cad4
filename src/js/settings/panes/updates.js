// The updates pane: the program's version, the update status and progress, check and install,
// and the check at start-up. What it does is the updates module's.

import { setupUpdates } from '../updates.js';

export function updatesPane(c, pane) {
  const { ui, el, t, msg, form } = c;
  const updateVersion = el('div', { class: 'upd-version', id: 'update-version', 'data-no-i18n': true });
  const updateStatus = el('p', { class: 'upd-status', id: 'update-status', 'data-state': 'idle', 'data-no-i18n': true });
  const updateFill = el('span');
  const updateBar = el('div', { class: 'upd-bar', id: 'update-bar', hidden: true }, updateFill);
  const updateCheck = el('button', { type: 'button', class: 'btn', id: 'update-check' }, 'Проверить обновления');
  const updateInstall = el('button', { type: 'button', class: 'btn primary', id: 'update-install', hidden: true }, 'Обновить и перезапустить');
  const autoUpdate = c.check('autoUpdate', 'проверять обновления при запуске');
  pane.append(el('fieldset', { id: 'updates', class: 'upd' },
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

  return {
    open: () => updates.onDialogOpen(c.saved()),
    // The pane checks for updates once per run.
    shown: () => updates.openUpdates(),
    values: () => ({ autoUpdate: form.elements.autoUpdate.checked }),
  };
}
