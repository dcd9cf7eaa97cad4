// The passwords pane: the save-and-fill switch and the list of saved logins (drawn by the
// passwords module through `ui.redraw.passwordList`).

export function passwordsPane(c, pane) {
  const { ui, el, form } = c;
  const passwordList = el('div', { class: 'st-passwords', id: 'pw-list' });
  pane.append(c.check('savePasswords', 'предлагать сохранять пароли и заполнять формы входа'), passwordList,
    el('p', { class: 'st-hint', id: 'pw-storage-hint' }, 'Пароли хранятся только на этом компьютере, в файле, доступном лишь вашему пользователю.'));
  const drawList = () => ui.redraw?.passwordList?.(passwordList);
  return {
    open() {
      form.elements.savePasswords.checked = c.saved().savePasswords !== false;
    },
    opened: drawList,
    draw: drawList,
    values: () => ({ savePasswords: form.elements.savePasswords.checked }),
  };
}
