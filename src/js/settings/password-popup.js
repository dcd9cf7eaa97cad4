// The popup card that asks whether to save (or update) the login a page reported.
import { bulletCount, decisionText } from './password-rules.js';

export async function drawPassword({ card, state, invoke, emitToUi, close, el, icon, t, tc }) {
  const offer = await invoke('password_pending');
  // Decided or replaced since the popup was asked for.
  if (!offer) {
    close();
    return;
  }
  const update = offer.update === true;
  card.classList.add('password');

  const head = el('div', 'head anim');
  head.append(icon('key'), el('span', 'title', t(update ? 'Обновить пароль?' : 'Сохранить пароль?')));
  const host = el('div', 'pw-host anim', offer.host || '');

  const user = el('input', 'pw-user');
  user.type = 'text';
  user.value = typeof offer.username === 'string' ? offer.username : '';
  user.placeholder = t('Имя пользователя');
  user.spellcheck = false;
  user.autocomplete = 'off';
  const userRow = el('label', 'pw-field anim');
  userRow.append(el('span', 'pw-label', t('Пользователь')), user);
  const passRow = el('div', 'pw-field anim');
  passRow.append(el('span', 'pw-label', t('Пароль')), el('span', 'pw-dots', '•'.repeat(bulletCount(offer.length))));

  async function decide(action) {
    if (state.busy || state.closing) return;
    state.busy = true;
    card.classList.add('closing');
    let text;
    try {
      text = decisionText(await invoke('password_decide', { action, username: user.value }));
    } catch (e) {
      text = decisionText(e);
    }
    if (text) await emitToUi('ui:toast', text).catch(() => {});
    state.busy = false;
    close();
  }
  const button = (action, cls, label) => {
    const b = el('button', cls, label);
    b.type = 'button';
    b.dataset.t = action;
    b.addEventListener('click', () => decide(action));
    return b;
  };
  const actions = el('div', 'pw-actions anim');
  actions.append(
    button('never', 'pw-never', t('Никогда для этого сайта')),
    button('dismiss', 'pw-btn', t('Нет')),
    button('save', 'pw-btn primary', update ? tc('password', 'Обновить') : t('Сохранить')));

  card.replaceChildren(head, host, userRow, passRow, actions);
}
