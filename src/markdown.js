// Markdown of the agent's answers to HTML: everything is escaped first, then a small subset is
// let through (code, headings, quotes, lists, paragraphs, links, pictures, emphasis). Remote
// pictures are not loaded by the renderer: they become a button that loads the picture when the
// user asks, so an answer cannot send a request on its own.
(function (global) {
  'use strict';

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
  const escapeHtml = (s) => String(s).replace(/[&<>\x22]/g, (c) => ESCAPES[c]);
  const unescapeHtml = (s) =>
    s.replace(/&(amp|lt|gt|quot);/g, (m, n) => ({ amp: '&', lt: '<', gt: '>', quot: '"' })[n]);

  // An address is taken when it is http(s) or an inline picture; "&amp;" counts as "&".
  function allowed(escapedAddress) {
    return /^(https?:|data:image\/)/i.test(unescapeHtml(escapedAddress));
  }
  const isRemote = (escapedAddress) => /^https?:/i.test(unescapeHtml(escapedAddress));

  // Protected pieces of a line stand in the text as private-use marks until the end, so that no
  // later rule looks into them. Code spans get marks of their own: bare addresses stop there.
  const OPEN = '\uE000';
  const CLOSE = '\uE001';
  const CODE_OPEN = '\uE002';
  const CODE_CLOSE = '\uE003';
  const MARK = /[\uE000\uE002](\d+)[\uE001\uE003]/g;

  const WORD = 'A-Za-z0-9_';
  const BOLD = /\*\*([^*]+)\*\*/g;
  const STAR = new RegExp('(^|[^*' + WORD + '])\\*([^*]+)\\*', 'g');
  const UNDERSCORE = new RegExp('(^|[^' + WORD + '])_([^_]+)_(?![' + WORD + '])', 'g');

  function emphasis(text) {
    return text
      .replace(BOLD, '<b>$1</b>')
      .replace(STAR, '$1<i>$2</i>')
      .replace(UNDERSCORE, '$1<i>$2</i>');
  }

  function inline(line) {
    const pieces = [];
    // `plain` is what a piece reads as inside an attribute (an address, a picture's text).
    const plains = [];
    const keep = (html, code, plain) => {
      pieces.push(html);
      plains.push(plain === undefined ? '' : plain);
      const n = pieces.length - 1;
      return code ? CODE_OPEN + n + CODE_CLOSE : OPEN + n + CLOSE;
    };
    const attr = (s) => s.replace(MARK, (m, n) => plains[Number(n)]);

    // 1 and 2: code spans and backslash escapes, read from the left.
    let text = '';
    for (let i = 0; i < line.length; ) {
      const c = line[i];
      if (c === '\\' && '[]*_`'.includes(line[i + 1] || '\u0000')) {
        text += keep(line[i + 1], false, line[i + 1]);
        i += 2;
        continue;
      }
      if (c === '`') {
        const end = line.indexOf('`', i + 1);
        if (end > i + 1) {
          const code = escapeHtml(line.slice(i + 1, end));
          text += keep('<code>' + code + '</code>', true, '`' + code + '`');
          i = end + 1;
          continue;
        }
      }
      // Private-use marks typed by the model must not pass for ours.
      text += c >= '\uE000' && c <= '\uE003' ? '\uFFFD' : c;
      i += 1;
    }

    // 3: everything else is text.
    text = escapeHtml(text);

    // 4: pictures.
    text = text.replace(
      /!\[([^\]]*)\]\(([^\s)]+)(?:\s+&quot;[^&]*&quot;)?\)/g,
      (whole, altText, addressText) => {
        const alt = attr(altText);
        const address = attr(addressText);
        if (!allowed(address)) return whole;
        if (isRemote(address)) {
          return keep('<button type="button" class="md-img-load" data-src="' + address +
            '" title="' + address + '">' + (alt || address) + '</button>', false);
        }
        return keep('<img src="' + address + '" alt="' + alt + '" loading="lazy">', false);
      });

    // 5: links; the label takes emphasis later, the address never.
    const labels = [];
    text = text.replace(/\[([^\]]+)\]\(([^\s)]+)\)/g, (whole, label, addressText) => {
      const address = attr(addressText);
      if (!allowed(address)) return whole;
      labels.push(pieces.length);
      return keep({ open: '<a href="' + address + '" title="' + address + '">', label }, false);
    });

    // 6: bare addresses, outside links and code spans.
    text = text.replace(/(^|[\s(])(https?:\/\/[^\s)\uE002]+)/g, (whole, before, address) =>
      before + keep('<a href="' + attr(address) + '">' + address + '</a>', false));

    // 7: emphasis on the text and on link labels.
    text = emphasis(text);
    for (const n of labels) pieces[n] = pieces[n].open + emphasis(pieces[n].label) + '</a>';

    const restore = (s) => s.replace(MARK, (m, n) => restore(pieces[Number(n)]));
    return restore(text);
  }

  const FENCE = /^\x60\x60\x60/;
  const HEADING = /^(#{1,6})\s+(\S.*)$/;
  const QUOTE = /^\s*>/;
  const LIST = /^\s*(?:[-*+]|(\d+)[.)])\s+(.*)$/;
  const CONTINUED = /^\s{2,}\S/;
  const blank = (line) => line.trim() === '';
  const startsBlock = (line) =>
    FENCE.test(line) || HEADING.test(line) || QUOTE.test(line) || LIST.test(line);

  function blocks(lines) {
    let out = '';
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (FENCE.test(line)) {
        const body = [];
        i += 1;
        while (i < lines.length && !FENCE.test(lines[i])) body.push(lines[i++]);
        i += 1; // the closing fence, when there is one
        out += '<pre><code>' + escapeHtml(body.join('\n')) + '</code></pre>';
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) {
        const level = Math.min(heading[1].length, 3);
        out += '<h' + level + '>' + inline(heading[2]) + '</h' + level + '>';
        i += 1;
        continue;
      }
      if (QUOTE.test(line)) {
        const inner = [];
        while (i < lines.length && QUOTE.test(lines[i])) {
          inner.push(lines[i].replace(/^\s*>\s?/, ''));
          i += 1;
        }
        out += '<blockquote>' + blocks(inner) + '</blockquote>';
        continue;
      }
      const first = LIST.exec(line);
      if (first) {
        const tag = first[1] !== undefined ? 'ol' : 'ul';
        const items = [];
        while (i < lines.length) {
          const item = LIST.exec(lines[i]);
          if (item) items.push([item[2]]);
          else if (CONTINUED.test(lines[i])) items[items.length - 1].push(lines[i].trim());
          else break;
          i += 1;
        }
        out += '<' + tag + '>' +
          items.map((parts) => '<li>' + parts.map(inline).join('<br>') + '</li>').join('') +
          '</' + tag + '>';
        continue;
      }
      if (blank(line)) {
        i += 1;
        continue;
      }
      const para = [line];
      i += 1;
      while (i < lines.length && !blank(lines[i]) && !startsBlock(lines[i])) para.push(lines[i++]);
      out += '<p>' + para.map(inline).join('<br>') + '</p>';
    }
    return out;
  }

  function renderMarkdown(text) {
    return blocks(String(text == null ? '' : text).replace(/\r/g, '').split('\n'));
  }

  global.renderMarkdown = renderMarkdown;
})(typeof window !== 'undefined' ? window : globalThis);
