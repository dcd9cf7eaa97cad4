// The settings' avatar view: the current picture, the recent ones to switch back to or remove,
// the infrastructure's own picture, and a new one picked and cropped here.

import { errorText } from '../shared/error-text.js';

// What the view draws from `profile_menu`'s answer: the picture shown now and one tile per recent
// picture. A tile's click switches to it unless it is the one in use; its "×" removes it.
export function avatarTiles(menu) {
  const profile = (menu && menu.profile) || {};
  const list = Array.isArray(menu && menu.avatars) ? menu.avatars : [];
  const tiles = list
    .filter((a) => a && Number.isInteger(a.index) && a.index >= 0 && typeof a.src === 'string')
    .map((a) => ({
      index: a.index,
      src: a.src,
      current: a.active === true,
      use: a.active === true ? null : 'avatar:use:' + a.index,
      remove: 'avatar:del:' + a.index,
    }));
  return {
    signedIn: profile.signedIn === true,
    current: typeof profile.avatar === 'string' && profile.avatar ? profile.avatar : null,
    initials: profile.name || profile.email || '',
    tiles,
    // The infrastructure's picture is already in use while no own one is chosen.
    serviceInUse: !(menu && menu.customAvatar === true),
  };
}

export function setupAvatarView({ el, t, msg, invoke, action, toast, crop, back }) {
  const now = el('div', { class: 'st-avatar-now' });
  const list = el('div', { class: 'st-avatar-list' });
  const empty = el('p', { class: 'st-hint' }, 'Недавних фото нет');
  const file = el('input', { type: 'file', class: 'st-avatar-file', hidden: true,
    accept: 'image/png,image/jpeg,image/webp,image/gif' });
  const pick = el('button', { type: 'button', class: 'btn primary st-avatar-pick', onclick: () => file.click() },
    'Выбрать фото…');
  const service = el('button', { type: 'button', class: 'btn st-avatar-service',
    onclick: () => run('avatar:service') }, 'Аватар из инфраструктуры');
  const view = el('div', { class: 'st-avatar', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: back }, 'Назад'),
    el('div', { class: 'st-avatar-head' }, now,
      el('div', { class: 'st-avatar-actions' }, pick, service,
        el('p', { class: 'st-hint' }, 'JPEG, PNG, WebP или GIF, не больше 10 МБ. Фото обрезается до квадрата.'))),
    el('h4', {}, 'Недавние фото'), list, empty, file);
  let busy = false;

  async function draw() {
    let menu = null;
    try {
      menu = await invoke('profile_menu');
    } catch (e) {
      menu = null;
    }
    const info = avatarTiles(menu);
    now.replaceChildren();
    now.style.backgroundImage = info.current ? `url("${info.current}")` : '';
    if (!info.current) now.textContent = initialsOf(info.initials);
    service.disabled = busy || info.serviceInUse;
    pick.disabled = busy;
    list.replaceChildren(...info.tiles.map((tile) => {
      const pic = el('button', { type: 'button', class: 'st-avatar-pic', 'data-index': String(tile.index),
        title: tile.current ? t('Используется сейчас') : t('Использовать это фото'),
        onclick: () => tile.use && run(tile.use) });
      pic.style.backgroundImage = `url("${tile.src}")`;
      const del = el('button', { type: 'button', class: 'st-avatar-del', title: t('Удалить'),
        'data-no-i18n': true, onclick: () => run(tile.remove) }, '×');
      return el('div', { class: 'st-avatar-tile' + (tile.current ? ' current' : ''), 'data-index': String(tile.index) }, pic, del);
    }));
    empty.hidden = info.tiles.length > 0;
  }

  async function run(id) {
    if (busy) return;
    busy = true;
    try {
      await action(id);
    } catch (e) {
      toast(t('Ошибка: {0}', msg(errorText(e))));
    }
    busy = false;
    await draw();
  }

  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (!f || busy) return;
    if (f.size > 10 * 1024 * 1024) return toast(t('Файл больше 10 МБ'));
    busy = true;
    try {
      const data = await crop(f);
      if (data) toast(msg(await invoke('account_avatar', { data })));
    } catch (e) {
      toast(t('Ошибка: {0}', msg(errorText(e))));
    }
    busy = false;
    await draw();
  });

  return { view, draw };
}

function initialsOf(name) {
  const words = String(name || '').split(/[\s@.]+/).filter((w) => w);
  return words.slice(0, 2).map((w) => w[0]).join('').toUpperCase() || '?';
}
