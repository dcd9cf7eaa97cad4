// The address bar's headphones button follows the voice session (on while it runs in the active
// tab, with the session's loading and error looks), and the microphone button shows only while a
// page holds the microphone, marked while noise suppression is on; a click switches it.

export function voiceButtonLook(session, activeId) {
  if (!session) return { cls: [], title: 'Синхронный перевод звука вкладки (Ctrl+Shift+U)' };
  if (session.tab !== activeId) return { cls: [], title: 'Синхронный перевод идёт в другой вкладке' };
  const cls = ['on'];
  if (session.status === 'loading') cls.push('loading');
  if (session.status === 'error') cls.push('error');
  return { cls, title: 'Синхронный перевод включён' };
}

export function setupVoiceButton(ui) {
  const { $, t, zarn, state } = ui;
  const voice = $('#voice');
  const noise = $('#noise');
  let session = null;

  ui.redraw.voice = () => {
    if (!voice) return;
    const look = voiceButtonLook(session, state.activeId);
    voice.classList.remove('on', 'loading', 'error');
    voice.classList.add(...look.cls);
    voice.title = t(look.title);
  };
  ui.redraw.noise = () => {
    if (!noise) return;
    noise.hidden = !state.micActive;
    const on = state.noise;
    noise.classList.toggle('on', !!on);
    noise.title = t(on ? 'Шумоподавление микрофона включено' : 'Шумоподавление микрофона выключено');
  };
  noise?.addEventListener('click', async () => {
    try {
      const s = await zarn.settings.update({ noiseSuppression: !state.noise });
      if (s) state.settings = s;
    } catch (e) {
      ui.toast?.(ui.msg(e?.message ?? String(e)));
    }
    ui.redraw.noise();
  });
  ui.onCommand?.('voice', () => ui.translate?.openVoice());
  ui.onCommand?.('voice-settings', () => ui.settings?.open('ai', 'voice'));
  zarn.voice.onSession((p) => {
    session = p?.session ?? null;
    ui.redraw.voice();
  });
  zarn.voice.state().then((v) => {
    session = v?.session ?? null;
    ui.redraw.voice();
  }, () => {});
}
