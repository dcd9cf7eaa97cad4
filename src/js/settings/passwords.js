// Saved passwords in the main page: the key button of the address bar, which shows a login a
// page reported, and the list of the settings dialog's passwords pane.
import { cardPage, cardPageLeft, rowDelay, siteOf, storageHint } from './password-rules.js';
import { errorText } from '../shared/error-text.js';

const ICONS = {
  eye: ['M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z', 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z'],
  copy: ['M9 9h10v11H9z', 'M5 15V4h10'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
  undo: ['M9 14L4 9l5-5', 'M4 9h10a6 6 0 0 1 0 12h-3'],
};

function svgIcon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  for (const d of ICONS[name]) {
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  return svg;
}

export function setupPasswords(ui) {
  const { $, el, t, msg, zarn } = ui;
  // A change that could not be written stays for this run; the user hears why.
  const failed = (e) => ui.toast(t('Ошибка: {0}', msg(errorText(e))));
  const key = $('#pw-key');
  const list = $('#pw-list');
  const hint = $('#pw-storage-hint');
  // The list holds user names and sites: never run through the dictionaries.
  list?.setAttribute('data-no-i18n', '');
  hint?.setAttribute('data-no-i18n', '');

  // ---- key button and popup
  // The page the open card asks about: the card goes when the user leaves that page.
  let asked = null;
  const openCard = () => {
    asked = cardPage(ui.state);
    return ui.openPopup('password', key);
  };
  zarn.tabs.onUpdate((update) => {
    if (ui.popup.kind !== 'password') {
      asked = null;
    } else if (cardPageLeft(asked, update)) {
      asked = null;
      zarn.popup.close().catch(() => {});
    } else if (asked) {
      asked = cardPage(update);
    }
  });

  zarn.passwords.onOffer((offer) => {
    key.hidden = false;
    const modal = document.querySelector('dialog[open]') !== null;
    // An open card already asks; opening again would close it.
    if (offer && offer.tab === ui.state.activeId && !modal && ui.popup.kind !== 'password')
      openCard().catch(() => {});
  });
  key.addEventListener('click', () => openCard());
  // An undecided offer keeps the button; a decided or replaced one hides it.
  zarn.popup.onClosed(async () => {
    if (key.hidden) return;
    try {
      if ((await zarn.passwords.pending()) == null) key.hidden = true;
    } catch {
      // the button stays; a click asks again
    }
  });

  // ---- settings pane
  function drawHint() {
    if (hint) hint.textContent = t(storageHint(navigator.userAgent));
  }

  function iconButton(name, title, onClick) {
    return el('button', { type: 'button', class: 'icon-btn small pw-act', title, onclick: onClick }, svgIcon(name));
  }

  function entryRow(entry, index, redraw) {
    const secret = el('div', { class: 'pw-secret', hidden: true });
    const toggle = async () => {
      if (!secret.hidden) {
        secret.textContent = '';
        secret.hidden = true;
        return;
      }
      secret.hidden = false;
      let password = null;
      try {
        password = await zarn.passwords.reveal(entry.id);
      } catch {
        password = null;
      }
      if (!secret.hidden) secret.textContent = password ?? '';
    };
    const copy = async () => {
      let password = null;
      try {
        password = await zarn.passwords.reveal(entry.id);
      } catch {
        return;
      }
      if (!password) return;
      try {
        await navigator.clipboard.writeText(password);
      } catch {
        return; // refused: nothing was copied, so nothing is announced
      }
      ui.toast(t('Пароль скопирован'));
    };
    const remove = async () => {
      await zarn.passwords.remove(entry.id).catch(failed);
      redraw();
    };
    const name = entry.username || '';
    return el('div', { class: 'pw-row', style: `animation-delay: ${rowDelay(index)}ms` },
      el('div', { class: 'pw-line' },
        el('span', { class: 'pw-site', title: entry.origin }, siteOf(entry.origin)),
        el('span', { class: 'pw-name' + (name ? '' : ' none'), title: name }, name || t('(без имени)')),
        iconButton('eye', t('Показать пароль'), toggle),
        iconButton('copy', t('Копировать пароль'), copy),
        iconButton('trash', t('Удалить'), remove)),
      secret);
  }

  function neverRow(origin, redraw) {
    const allow = async () => {
      await zarn.passwords.allow(origin).catch(failed);
      redraw();
    };
    return el('div', { class: 'pw-row' },
      el('div', { class: 'pw-line' },
        el('span', { class: 'pw-site', title: origin }, siteOf(origin)),
        iconButton('undo', t('Убрать из списка'), allow)));
  }

  // Answers of an earlier call that arrive after a later one are dropped.
  let drawn = 0;
  async function renderPasswords() {
    if (!list) return;
    const seq = ++drawn;
    let data = null;
    try {
      data = await zarn.passwords.list();
    } catch {
      data = null;
    }
    if (seq !== drawn) return;
    const entries = Array.isArray(data?.entries) ? data.entries : [];
    const never = Array.isArray(data?.never) ? data.never : [];
    const nodes = [];
    if (entries.length) {
      nodes.push(el('h4', { class: 'pw-head' }, t('Сохранённые пароли: {0}', entries.length)));
      entries.forEach((e, i) => nodes.push(entryRow(e, i, renderPasswords)));
    } else {
      nodes.push(el('p', { class: 'st-hint pw-empty' },
        t('Сохранённых паролей пока нет. После входа на сайт Velok App предложит сохранить пароль.')));
    }
    if (never.length) {
      nodes.push(el('h4', { class: 'pw-head' }, t('Никогда не сохранять')));
      for (const origin of never) nodes.push(neverRow(origin, renderPasswords));
    }
    list.replaceChildren(...nodes);
  }

  drawHint();
  ui.redraw.passwordHint = drawHint;
  // The settings dialog passes its list when it opens and after a language switch while it is
  // open; the page's round of redraws after a switch passes nothing and is left to the dialog.
  ui.redraw.passwordList = (target) => (target ? renderPasswords() : undefined);

  return { renderPasswords };
}
