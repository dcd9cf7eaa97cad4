// The AI pane: a choice of two views, the simultaneous translation and the local model studio
// (whose body the studio module draws into #studio-body).

export function aiPane(c, pane) {
  const { ui, el } = c;
  const aiCards = el('div', { class: 'st-cards st-ai-cards' });
  const voiceView = el('div', { class: 'st-ai-view', 'data-view': 'voice', hidden: true },
    el('button', { type: 'button', class: 'st-back', onclick: () => showAi(null) }, 'ИИ'));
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
    if (!phone) ui.studio?.open();
  }

  return { show: showAi, shown: () => showAi(null) };
}
