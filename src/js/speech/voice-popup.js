// The "voice" popup under the headphones button: the quick panel with its head, the active tab
// taken from the tab list, and "Расширенные настройки" opening Settings on the voice view.
import { languageNamer } from '../shared/language-name.js';
import { voicePanel } from './voice-panel.js';

export async function drawVoice({ card, invoke, listen, el, icon, t, msg, choose, reportReady }) {
  card.classList.add('voice');
  const head = el('div', 'head anim');
  head.append(icon('headphones'), el('span', 'title', t('Синхронный перевод')));
  const langName = languageNamer(window.vkI18n?.lang);
  const panel = voicePanel({
    invoke,
    listen: (event, fn) => listen(event, fn),
    t,
    msg,
    langName,
    activeTab: async () => (await invoke('tab_list'))?.activeId ?? null,
    onAdvanced: () => choose('voice-settings'),
    onDraw: () => reportReady(),
  });
  card.replaceChildren(head, panel.root);
  await panel.refresh();
}
