// The "translate" popup: the selected text with its translation, the two languages to change
// (each change translates again and becomes the default), a swap and a copy button. Only the
// answer to the latest request is shown. Texts from the page are set as text, never as markup.
import { languageNamer } from '../shared/language-name.js';

export function drawTranslate({ card, invoke, el, icon, t, msg, reportReady }) {
  card.classList.add('translate');
  const namer = languageNamer(window.vkI18n?.lang);
  const s = { source: '', target: 'ru', open: null, detected: null, seq: 0, text: '', languages: [] };
  const name = (code) => {
    const row = s.languages.find((l) => l.code === code);
    return row ? namer(code, row.name) : code;
  };
  const row = el('div', 'lang-row anim');
  const list = el('div', 'lang-list');
  const shown = el('div', 'selected anim');
  const output = el('div', 'output anim');
  const info = el('span', 'info');
  const copy = el('button', 'copy');
  copy.type = 'button';
  copy.title = t('Копировать перевод');
  copy.dataset.t = 'translate:copy';
  copy.appendChild(icon('copy'));
  copy.addEventListener('click', () => navigator.clipboard.writeText(output.textContent || '').catch(() => {}));
  const foot = el('div', 'foot anim');
  foot.append(info, copy);
  card.replaceChildren(el('div', 'head anim', t('Перевод')), row, list, shown, output, foot);

  function button(label, onClick, cls) {
    const b = el('button', cls || '', label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function drawRow() {
    const sourceLabel = s.source ? name(s.source)
      : s.detected ? t('{0} (определён)', name(s.detected)) : t('Определить язык');
    const swap = button('⇄', swapLanguages, 'swap');
    swap.title = t('Поменять языки');
    swap.disabled = !s.source && !s.detected;
    const src = button(sourceLabel, () => toggle('source'), 'pick');
    src.dataset.t = 'translate:source';
    const dst = button(name(s.target), () => toggle('target'), 'pick');
    dst.dataset.t = 'translate:target';
    row.replaceChildren(src, swap, dst);
    list.replaceChildren();
    if (!s.open) return;
    const entries = (s.open === 'source' ? [{ code: '', label: t('Определить язык') }] : [])
      .concat(s.languages.map((l) => ({ code: l.code, label: name(l.code) })));
    const current = s.open === 'source' ? s.source : s.target;
    for (const e of entries) {
      const b = button(e.label, () => choose(e.code), 'lang-opt' + (e.code === current ? ' on' : ''));
      b.dataset.code = e.code;
      list.append(b);
    }
  }

  function toggle(which) {
    s.open = s.open === which ? null : which;
    drawRow();
  }

  function choose(code) {
    if (s.open === 'source') s.source = code;
    else s.target = code;
    s.open = null;
    drawRow();
    translate();
  }

  function swapLanguages() {
    const from = s.source || s.detected;
    if (!from) return;
    s.source = s.target;
    s.target = from;
    s.detected = null;
    drawRow();
    translate();
  }

  async function translate() {
    const seq = ++s.seq;
    output.classList.add('busy');
    output.textContent = t('Перевожу…');
    info.textContent = '';
    let failed = null;
    let answer = null;
    try {
      answer = await invoke('translate_text', { text: s.text, source: s.source || null, target: s.target });
    } catch (e) {
      failed = e;
    }
    if (seq !== s.seq) return;
    output.classList.remove('busy');
    if (failed !== null) {
      output.textContent = msg(failed);
    } else {
      s.detected = typeof answer?.detected === 'string' && answer.detected ? answer.detected : null;
      output.textContent = String(answer?.translated ?? '');
      if (!s.source && s.detected) info.textContent = t('Исходный язык: {0}', name(s.detected));
      drawRow();
    }
    reportReady();
  }

  return (async () => {
    const payload = await invoke('translate_payload');
    s.text = String(payload?.text ?? '');
    s.source = payload?.source || '';
    s.target = payload?.target || 'ru';
    s.languages = Array.isArray(payload?.languages) ? payload.languages : [];
    shown.textContent = s.text;
    drawRow();
    await translate();
  })();
}
