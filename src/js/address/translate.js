// The address bar's translate and simultaneous-translation buttons. Their commands belong to the
// voice and translation engine; while a build lacks it, each button says so in a toast instead
// of doing nothing.

import { errorText } from '../shared/error-text.js';

const UNBOUND = /^Command \S+ not found$/;

export const isUnbound = (e) =>
  UNBOUND.test(errorText(e));

// The toast after a page translation: the restored original, or the target language's name
// from the list (the code itself when the list lacks it).
export function pageToast(result, languages, t) {
  if (result?.restored === true) return t('Показан оригинал страницы');
  const code = result?.target ?? '';
  const found = Array.isArray(languages) ? languages.find((l) => l?.code === code) : null;
  return t('Страница переведена: {0}', found?.name || code);
}

export function setupTranslate(ui) {
  const { $, t, msg, toast, zarn } = ui;
  const button = $('#translate');
  const voice = $('#voice');
  let translating = false;

  const failed = (e, unavailable) =>
    toast(isUnbound(e) ? t(unavailable) : msg(errorText(e)));

  async function translatePage() {
    if (translating) return;
    translating = true;
    button?.classList.add('busy');
    try {
      const result = await zarn.translatePage();
      toast(pageToast(result, ui.state?.voice?.languages, t));
    } catch (e) {
      failed(e, 'Перевод страниц в этой сборке недоступен');
    } finally {
      button?.classList.remove('busy');
      translating = false;
    }
  }

  async function translateSelection() {
    // A click while the card is open closes it.
    if (ui.popup?.kind === 'translate') return ui.openPopup('translate', button);
    let result;
    try {
      result = await zarn.translate();
    } catch (e) {
      return failed(e, 'Перевод страниц в этой сборке недоступен');
    }
    if (result?.text) return ui.openPopup('translate', button);
    return translatePage();
  }

  // The voice popup draws from the voice state: without it there is nothing to open.
  async function openVoice() {
    try {
      await zarn.voice.state();
    } catch (e) {
      return failed(e, 'Синхронный перевод в этой сборке недоступен');
    }
    return ui.openPopup('voice', voice);
  }

  button?.addEventListener('click', () => translateSelection());
  voice?.addEventListener('click', () => openVoice());
  ui.onCommand?.('translate', translateSelection);
  ui.onCommand?.('translate-page', translatePage);
  return { translateSelection, translatePage, openVoice };
}
