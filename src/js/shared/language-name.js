// A language's name for the interface: the platform's name for its code in the interface
// language, first letter capitalised; the Russian name from the native side in Russian or when
// the platform has none.
export function languageNamer(lang) {
  let names = null;
  try {
    if (lang && lang !== 'ru') names = new Intl.DisplayNames([lang], { type: 'language' });
  } catch (e) {
    names = null;
  }
  return (code, russian) => {
    if (!names) return russian || code;
    try {
      const n = names.of(code);
      return n ? n.charAt(0).toUpperCase() + n.slice(1) : russian || code;
    } catch (e) {
      return russian || code;
    }
  };
}
