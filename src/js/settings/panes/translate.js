// The translation pane: the source language (or automatic) and the target language.

export function translatePane(c, pane) {
  const { ui, el, t, i18n, field } = c;
  const source = el('select', { name: 'translateSource', 'data-no-i18n': true });
  const target = el('select', { name: 'translateTarget', 'data-no-i18n': true });
  pane.append(field('Исходный язык', source), field('Язык перевода', target));

  // A language's name in the interface language when the system knows it.
  function nameOf(l, lang) {
    return lang === 'ru' || !window.Intl || !Intl.DisplayNames ? l.name
      : (() => {
        try {
          const n = new Intl.DisplayNames([lang], { type: 'language' }).of(l.code);
          return n && n !== l.code ? n.charAt(0).toLocaleUpperCase(lang) + n.slice(1) : l.name;
        } catch (e) {
          return l.name;
        }
      })();
  }

  function draw() {
    const s = c.saved();
    const lang = i18n.lang;
    const langs = (ui.state.languages || []).map((l) => [l.code, nameOf(l, lang)]);
    const currentSource = source.value || s.translateSource || '';
    const currentTarget = target.value || s.translateTarget || 'ru';
    c.options(source, [['', t('Определять автоматически')], ...langs], currentSource);
    c.options(target, langs, currentTarget);
  }

  return {
    open() {
      source.value = '';
      target.value = '';
      draw();
    },
    draw,
    values: () => ({ translateSource: source.value, translateTarget: target.value }),
  };
}
