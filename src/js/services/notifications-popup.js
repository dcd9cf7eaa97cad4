// The popup card of the notifications: a header with the count and a refresh button, then the
// first 50 entries; a click marks the entry read, opens it in a tab and closes the popup.
import { MAX_LISTED, chipView, serviceIcon } from './notif-rules.js';

export async function drawNotifications({ card, state, invoke, el, icon, t, msg, reportReady }) {
  card.classList.add('notifications');
  const head = el('div', 'head anim');
  const chip = el('span', 'count-chip');
  chip.hidden = true;
  const refresh = el('button', 'refresh');
  refresh.type = 'button';
  refresh.title = t('Обновить');
  refresh.appendChild(icon('refresh'));
  head.append(el('span', 'title', t('Уведомления')), chip, refresh);
  const list = el('div', 'list');
  card.replaceChildren(head, list);

  async function open(index) {
    if (state.closing || state.busy) return;
    state.busy = true;
    card.classList.add('closing');
    try {
      await invoke('mirelo_notification_open', { index });
    } catch (e) {
      // the popup closes all the same
    }
    state.busy = false;
    state.closing = true;
    invoke('popup_close').catch(() => {});
  }

  function row(item, index) {
    const b = el('button', 'item notif-item anim');
    b.type = 'button';
    const title = msg(typeof item.title === 'string' ? item.title : '');
    b.title = title;
    b.dataset.t = title;
    const box = el('span', 'ic');
    const img = el('img');
    img.src = 'icons/' + serviceIcon(item.service);
    img.alt = '';
    box.appendChild(img);
    b.append(box, el('span', 'tx', title));
    b.addEventListener('click', () => open(index));
    return b;
  }

  async function load() {
    list.replaceChildren(...[0, 1, 2].map(() => el('div', 'notif-placeholder anim')));
    let answer;
    try {
      answer = await invoke('mirelo_notifications');
    } catch (e) {
      list.replaceChildren(el('div', 'notif-empty error anim', msg(e)));
      reportReady();
      return;
    }
    const c = chipView(answer && answer.count);
    chip.hidden = c.hidden;
    chip.textContent = c.text;
    const items = Array.isArray(answer && answer.items) ? answer.items.slice(0, MAX_LISTED) : [];
    if (!items.length) {
      list.replaceChildren(el('div', 'notif-empty anim', t('Отсутствуют непрочитанные уведомления')));
    } else {
      list.replaceChildren(...items.map(row));
    }
    reportReady();
  }

  refresh.addEventListener('click', () => load());
  await load();
}
