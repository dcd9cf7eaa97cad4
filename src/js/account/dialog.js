// The account page embedded in the main UI: its dialog, and the host object the page reads its
// appearance from and asks to close or to pop out into its own window.
export function setupAccountDialog(ui) {
  const dialog = ui.$('#account-dialog');
  if (!dialog) return null;
  // The frame is made on the first opening: a frame in the page costs its start-up a
  // document of its own.
  let frame = null;

  function open(section) {
    const pane = section || 'general';
    if (!frame) {
      frame = ui.el('iframe', { id: 'account-frame', title: 'Инфраструктура' });
      dialog.append(frame);
      window.vkI18n?.apply(frame);
    }
    frame.src = 'account.html?embed=1&section=' + encodeURIComponent(pane);
    ui.coverView('account', true);
    ui.openModal(dialog);
  }
  function close() {
    if (dialog.open) dialog.close();
  }
  dialog.addEventListener('close', () => {
    if (frame) frame.src = 'about:blank';
    ui.coverView('account', false);
  });

  window.vkAccountHost = {
    appearance: () => ui.state.settings || {},
    close,
    popout: (section) => {
      close();
      ui.zarn.account.open(section || 'general').catch(() => {});
    },
  };
  ui.onCommand('account', () => open('general'));
  return { open, close };
}
