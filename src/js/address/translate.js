// The address bar's translate and simultaneous-translation buttons. Their commands belong to the
// voice and translation engine; while a build lacks it, each button says so in a toast instead
// of doing nothing.

import { errorText } from '../shared/error-text.js';
import { languageNamer } from '../shared/language-name.js';

const UNBOUND = /^Command \S+ not found$/;

export const isUnbound = (e) =>
  UNBOUND.test(errorText(e));

// The toast after a page translation: the restored original, or the target language's name
// from the list in the interface language (the code itself when the list lacks it). A page left
// partly untranslated says why: batches the service failed first, else texts too long to send.
// A page already in the target language was left alone and says so.
export function pageToast(result, languages, t, langName = (code, russian) => russian || code) {
  if (result?.restored === true) return t('Показан оригинал страницы');
  const code = result?.target ?? '';
  const found = Array.isArray(languages) ? languages.find((l) => l?.code === code) : null;
  const name = found ? langName(code, found.name) : code;
  if (result?.sameLanguage === true) return t('Страница уже на этом языке: {0}', name);
  if (Number(result?.failedBatches) > 0) {
    return t('Страница переведена не полностью ({0}): часть текста сервис не перевёл', name);
  }
  if (Number(result?.longTexts) > 0) {
    return t('Страница переведена не полностью ({0}): абзацы длиннее 2000 знаков не переводятся', name);
  }
  return t('Страница переведена: {0}', name);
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
    // A long page takes a while: the button says what it is doing meanwhile.
    const title = button?.title;
    if (button) {
      button.classList.add('busy');
      button.title = t('Перевожу страницу…');
    }
    try {
      const result = await zarn.translatePage();
      toast(pageToast(result, ui.state?.languages, t, languageNamer(globalThis.vkI18n?.lang)));
    } catch (e) {
      failed(e, 'Перевод страниц в этой сборке недоступен');
    } finally {
      if (button) {
        button.classList.remove('busy');
        button.title = title;
      }
      translating = false;
    }
  }

  // The selection in the card, else the whole page. The menu, the shortcut and the tab's context
  // menu read the selection again and show it in the card, open or not; only the button's own
  // click (fromButton) closes an open card, and keeps the popups' click rules.
  async function translateSelection(fromButton = false) {
    if (fromButton && ui.popup?.kind === 'translate') return ui.openPopup('translate', button);
    let result;
    try {
      result = await zarn.translate();
    } catch (e) {
      return failed(e, 'Перевод страниц в этой сборке недоступен');
    }
    if (result?.text) {
      return fromButton ? ui.openPopup('translate', button) : ui.openPopup('translate', button, { toggle: false });
    }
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

  button?.addEventListener('click', () => translateSelection(true));
  voice?.addEventListener('click', () => openVoice());
  ui.onCommand?.('translate', () => translateSelection());
  ui.onCommand?.('translate-page', translatePage);
  return { translateSelection, translatePage, openVoice };
}
