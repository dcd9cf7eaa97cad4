// The AI pane: a choice of two views, the simultaneous translation and the local model studio
// (whose body the studio module draws into #studio-body).

export function aiPane(c, pane) {
  const { ui, el, t, msg, i18n } = c;
  const aiCards = el('div', { class: 'st-cards st-ai-cards' });
  const voiceMount = el('div', { class: 'st-voice', 'data-no-i18n': true });
  const voiceView = el('div', { class: 'st-ai-view', 'data-view': 'voice', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAi(null) }, 'ИИ'),
    el('fieldset', { class: 'voice-pane' }, el('legend', {}, 'Синхронный перевод'),
      el('p', { class: 'st-hint' }, 'Голос видео и звонков во вкладке переводится на ваш язык. Речь распознаётся и озвучивается на компьютере, переводит сервис перевода translate.velok.app; без сети или по вашему выбору перевод тоже идёт на компьютере. Включается кнопкой с наушниками в адресной строке (Ctrl+Shift+U).'),
      voiceMount));
  // Set up on first opening, from the voice state of that moment.
  let voiceSettings = null;
  const openVoiceSettings = () => {
    if (!ui.zarn?.voice?.panelCall || !ui.voice?.setupSettings) return;
    voiceSettings ??= ui.voice.setupSettings({
      mount: voiceMount, invoke: ui.zarn.voice.panelCall, listen: ui.zarn.voice.panelListen,
      t, msg, langName: (code, russian) => ui.voice.languageNamer(i18n.lang)(code, russian),
    });
    voiceSettings.open();
  };
  const studioView = el('div', { class: 'st-ai-view', 'data-view': 'studio', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAi(null) }, 'ИИ'),
    el('fieldset', { id: 'studio-pane', class: 'studio-pane' },
      el('legend', { 'data-no-i18n': true }, 'Tessary Studio'),
      el('p', { class: 'st-hint' }, 'Запуск, дообучение (LoRA, QLoRA) и экспорт моделей на этом компьютере. Unsloth ставится отдельно официальным установщиком и занимает несколько гигабайт; студия доступна только с этого компьютера. Её интерфейс распространяется под лицензией AGPL-3.0, ядро под Apache 2.0.'),
      el('div', { id: 'studio-body' })));
  const voiceCard = el('button', { type: 'button', class: 'st-card', 'data-card': 'voice', onclick: () => showAi('voice') },
    el('b', {}, 'Синхронный перевод'), el('small', {}, 'Перевод голоса из видео и звонков во вкладке'));
  const studioCard = el('button', { type: 'button', class: 'st-card', 'data-card': 'studio', onclick: () => showAi('studio') },
    el('img', { src: 'icons/studio.svg', alt: '' }), el('b', { 'data-no-i18n': true }, 'Tessary Studio'),
    el('small', {}, 'Модели на этом компьютере: запуск, дообучение и экспорт'));
  aiCards.append(voiceCard, studioCard);
  pane.append(aiCards, voiceView, studioView);

  // The pane shows its cards, or one view: 'voice' or 'studio' (not on phones).
  function showAi(view) {
    const phone = ui.isPhone?.() === true;
    if (phone && view !== 'voice') view = 'voice';
    studioCard.hidden = phone;
    aiCards.hidden = view !== null;
    voiceView.hidden = view !== 'voice';
    studioView.hidden = view !== 'studio';
    voiceView.querySelector('.st-back').hidden = phone;
    if (view === 'voice') openVoiceSettings();
    if (!phone) ui.studio?.open();
  }

  return { show: showAi, shown: () => showAi(null) };
}
