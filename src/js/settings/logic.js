// Rules of the settings dialog that need no page: the pending look, the custom colour, the
// patch that "Сохранить" sends and the labels of the language grid.

// The hosted chat-completions endpoint the agent uses unless the user picks another (the
// native settings' default).
export const DEFAULT_LLM_BASE_URL = 'https://llm.velok.app/v1/';

export const LOOK_KEYS = ['theme', 'accent', 'tabStyle', 'chromeStyle', 'newtabBg'];

// The five look keys of the settings, each missing one from the defaults.
export function lookFrom(settings, defaults) {
  const look = {};
  for (const k of LOOK_KEYS) {
    const v = settings && settings[k];
    look[k] = typeof v === 'string' && v ? v : defaults[k];
  }
  return look;
}

export function sameLook(a, b) {
  return LOOK_KEYS.every((k) => a[k] === b[k]);
}

// The custom colour field takes effect only for "#" and six hexadecimal digits.
export function customAccent(text) {
  const v = String(text || '').trim();
  return /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : null;
}

export function isPresetAccent(accent, accents) {
  return accents.some((a) => a.color === accent);
}

// What "Сохранить" sends from the form's values.
export function savePatch(form) {
  return {
    llmBaseUrl: String(form.llmBaseUrl || '').trim(),
    llmModel: String(form.llmModel || '').trim(),
    llmApiKey: String(form.llmApiKey || '').trim(),
    clearApiKey: !!form.clearApiKey,
    llmTemperature: Number(form.llmTemperature),
    agentMaxSteps: Number(form.agentMaxSteps),
    infraMcpUrl: String(form.infraMcpUrl || '').trim(),
    searchEngine: form.searchEngine,
    translateSource: form.translateSource ? form.translateSource : 'auto',
    translateTarget: form.translateTarget,
    noiseSuppression: !!form.noiseSuppression,
    savePasswords: !!form.savePasswords,
    autoUpdate: !!form.autoUpdate,
  };
}

// The key used to load the model list: none while "удалить сохранённый ключ" is ticked.
export function modelListArgs(form) {
  return {
    baseUrl: String(form.llmBaseUrl || '').trim(),
    apiKey: form.clearApiKey ? '' : String(form.llmApiKey || '').trim(),
  };
}

function upperFirst(text, locale) {
  if (!text) return text;
  const first = String.fromCodePoint(text.codePointAt(0));
  return first.toLocaleUpperCase(locale) + text.slice(first.length);
}

// A language's name in the interface language, through the system's display names; the given
// Russian name when the interface is Russian or the system has no name.
export function languageName(code, russianName, uiLang, DisplayNames = Intl.DisplayNames) {
  if (uiLang === 'ru' || !code || !DisplayNames) return russianName;
  try {
    const name = new DisplayNames([uiLang], { type: 'language' }).of(code);
    if (!name || name === code) return russianName;
    return upperFirst(name, uiLang);
  } catch (e) {
    return russianName;
  }
}

// The second label of a language button: its name in the interface language (English with a
// Russian interface); for the interface language itself, whose name in its own language is the
// button's first line, its English name. Where the name equals the own name (English with a
// Russian interface), the Russian one, and the code only when the system has none.
export function secondLabel(language, uiLang, DisplayNames = Intl.DisplayNames) {
  if (language.code === uiLang) return language.english;
  const name = uiLang === 'ru'
    ? language.english
    : languageName(language.code, language.english, uiLang, DisplayNames);
  if (name !== language.name) return name;
  if (uiLang === 'ru' && DisplayNames) {
    try {
      const russian = new DisplayNames(['ru'], { type: 'language' }).of(language.code);
      if (russian && russian !== language.code) return upperFirst(russian, 'ru');
    } catch (e) {
      // no system names: the code below
    }
  }
  return language.code.toUpperCase();
}

export const SAMPLE_TEXTS = ['Новая вкладка', 'Настройки', 'Оформление', 'Сохранить', 'Уведомления'];

export function sampleLine(dict, code) {
  return SAMPLE_TEXTS.map((s) => (code !== 'ru' && dict && dict[s]) || s).join(' · ');
}

// Drops answers that arrive after a newer request was made.
export function latestOnly() {
  let current = 0;
  return (promise) => {
    const mine = ++current;
    return promise.then((value) => (mine === current ? { value } : null));
  };
}
