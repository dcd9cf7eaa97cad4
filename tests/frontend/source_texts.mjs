// Collects the Russian source texts that must have a translation: Cyrillic string literals of
// the front-end's scripts, Cyrillic text and translated attributes of its pages, and literal
// arguments of the native `localize` calls.
import fs from 'node:fs';
import path from 'node:path';

import { root } from './load_script.mjs';

const CYRILLIC = /[А-Яа-яЁё]/;

function walk(dir, ext, skip = []) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (skip.some((s) => full.startsWith(s))) continue;
    if (entry.isDirectory()) out.push(...walk(full, ext, skip));
    else if (ext.some((e) => entry.name.endsWith(e))) out.push(full);
  }
  return out;
}

// The expressions inside a template literal's substitutions.
function substitutions(raw) {
  const parts = [];
  let i = raw.indexOf('${');
  while (i >= 0) {
    let depth = 1;
    let j = i + 2;
    while (j < raw.length && depth > 0) {
      if (raw[j] === '{') depth += 1;
      else if (raw[j] === '}') depth -= 1;
      j += 1;
    }
    parts.push(raw.slice(i + 2, j - 1));
    i = raw.indexOf('${', j);
  }
  return parts;
}

function unquote(raw, quote) {
  if (quote === '`') return raw;
  const body = raw.replace(/\\(.)|"/g, (m, c) => (m === '"' ? '\\"' : c === "'" ? "'" : m));
  return JSON.parse('"' + body + '"');
}

// String literals of a script, comments skipped. A template literal with substitutions is
// composed, not a source text, but the literals inside its substitutions are collected. Lines
// marked "i18n-skip" hold words the code compares, not texts it shows.
export function scriptLiterals(code) {
  const found = [];
  let i = 0;
  const skipped = (at) => {
    const end = code.indexOf('\n', at);
    return code.slice(at, end < 0 ? code.length : end).includes('i18n-skip');
  };
  while (i < code.length) {
    const c = code[i];
    if (c === '/' && code[i + 1] === '/') {
      i = code.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && code[i + 1] === '*') {
      i = code.indexOf('*/', i + 2);
      if (i < 0) break;
      i += 2;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      let raw = '';
      while (j < code.length && code[j] !== c) {
        if (code[j] === '\\') {
          raw += code[j] + code[j + 1];
          j += 2;
          continue;
        }
        raw += code[j];
        j += 1;
      }
      if (!skipped(i)) {
        if (c === '`' && raw.includes('${')) {
          for (const expr of substitutions(raw)) found.push(...scriptLiterals(expr));
        } else {
          found.push(unquote(raw, c));
        }
      }
      i = j + 1;
      continue;
    }
    i += 1;
  }
  return found;
}

function decodeEntities(s) {
  return s
    .replace(/&nbsp;/g, '\u00a0')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#(\d+);/g, (m, n) => String.fromCodePoint(Number(n)))
    .replace(/&amp;/g, '&');
}

export function pageTexts(html) {
  const texts = [];
  const body = html
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<script[\s\S]*?<\/script>/gi, '')
    .replace(/<style[\s\S]*?<\/style>/gi, '');
  for (const m of body.matchAll(/>([^<]+)</g)) texts.push(decodeEntities(m[1]).trim());
  for (const m of body.matchAll(/\s(?:title|placeholder|aria-label|data-title)="([^"]*)"/g)) {
    texts.push(decodeEntities(m[1]));
  }
  const title = /<title>([^<]*)<\/title>/i.exec(html);
  if (title) texts.push(decodeEntities(title[1]));
  return texts;
}

// Literal arguments of `localize` calls, and texts marked with `source_text` where a table
// holds labels that are translated when they are shown.
export function nativeTexts(code) {
  const texts = [];
  const literal = '"((?:[^"\\\\]|\\\\.)*)"';
  const patterns = [
    new RegExp('\\blocalize\\(\\s*[^,()]+,\\s*(?:QStringLiteral\\(\\s*|QString::fromUtf8\\(\\s*)?u?8?' + literal, 'g'),
    new RegExp('\\bsource_text\\(\\s*' + literal, 'g'),
  ];
  for (const re of patterns)
    for (const m of code.matchAll(re)) texts.push(JSON.parse('"' + m[1] + '"'));
  return texts;
}

// Messages of the native code: every Cyrillic text its string literals make, each value the
// code puts in ("+ name", the "{}" of a fill) written as "X". Literals side by side are one
// text; a literal with a numbered placeholder is a dictionary text as it stands (`sample`
// null). Comments and lines marked "i18n-skip" (words the code compares, texts for the agent's
// model) are left out. Returns [{ text, sample }]: `sample` is the message a user may see.
const WRAPPER = /(?:QStringLiteral|QLatin1String|QString::fromUtf8|std::string|std::string_view|source_text)\s*\($/;
const ONLY_WRAPPER = new RegExp('^' + WRAPPER.source);

function cppLiteral(raw) {
  try {
    return JSON.parse(raw.replace(/\\x([0-9a-fA-F]{2})/g, '\\u00$1'));
  } catch (e) {
    return raw.slice(1, -1);
  }
}

// The code as literals and the code between them, comments removed.
function cppTokens(code) {
  const tokens = [];
  let plain = '';
  const flush = () => {
    tokens.push({ kind: 'code', text: plain });
    plain = '';
  };
  const lineOf = (at) => {
    const end = code.indexOf('\n', at);
    return code.slice(code.lastIndexOf('\n', at) + 1, end < 0 ? code.length : end);
  };
  let i = 0;
  while (i < code.length) {
    const c = code[i];
    if (c === '/' && (code[i + 1] === '/' || code[i + 1] === '*')) {
      const end = code[i + 1] === '/' ? code.indexOf('\n', i) : code.indexOf('*/', i + 2) + 2;
      i = end <= 1 ? code.length : end;
      continue;
    }
    // A character literal ('"' among them) and a raw string are code here.
    const quote = c === "'" ? code.indexOf("'", code[i + 1] === '\\' ? i + 3 : i + 2) : -1;
    if (quote > i && quote - i <= 4) {
      plain += code.slice(i, quote + 1);
      i = quote + 1;
      continue;
    }
    if (c === '"' && code[i - 1] === 'R' && !/\w/.test(code[i - 2] || '')) {
      const open = code.indexOf('(', i);
      const close = open < 0 ? -1 : code.indexOf(')' + code.slice(i + 1, open) + '"', open);
      if (close > 0) {
        const end = close + open - i + 1;
        plain += code.slice(i, end);
        i = end;
        continue;
      }
    }
    if (c === '"') {
      let j = i + 1;
      while (j < code.length && code[j] !== '"') j += code[j] === '\\' ? 2 : 1;
      flush();
      tokens.push({ kind: 'literal', text: cppLiteral(code.slice(i, j + 1)), skip: lineOf(i).includes('i18n-skip') });
      i = j + 1;
      continue;
    }
    plain += c;
    i += 1;
  }
  flush();
  // Literals with only blanks between them are one.
  const merged = [];
  for (let k = 0; k < tokens.length; k += 1) {
    const t = tokens[k];
    const last = merged[merged.length - 1];
    const next = tokens[k + 1];
    if (t.kind === 'code' && !t.text.trim() && last && last.kind === 'literal' && next && next.kind === 'literal') {
      last.text += next.text;
      last.skip = last.skip || next.skip;
      k += 1;
    } else merged.push({ ...t });
  }
  return merged;
}

// The end of one value after a "+": the text from the next "+" at its own depth on, or null
// when the value runs past this piece of code or ends the expression.
function afterValue(text) {
  let depth = 0;
  for (let q = 0; q < text.length; q += 1) {
    const ch = text[q];
    if ('([{'.includes(ch)) depth += 1;
    else if (')]}'.includes(ch)) {
      if (depth === 0) return null;
      depth -= 1;
    } else if (depth === 0 && (ch === ';' || ch === ',')) return null;
    else if (depth === 0 && ch === '+') return text.slice(q);
  }
  return null;
}

export function nativeMessages(code) {
  const tokens = cppTokens(code);
  const out = [];
  const used = new Set();
  for (let k = 1; k < tokens.length; k += 2) {
    const t = tokens[k];
    if (used.has(k) || t.skip) continue;
    const before = tokens[k - 1].text.trimEnd();
    let wrapped = WRAPPER.test(before);
    const head = before.replace(WRAPPER, '').trimEnd();
    let text = t.text;
    let sample = (/[^+]\+$|^\+$/.test(head) ? 'X' : '') + text;
    // What follows: "+ literal" or "+ value", as long as the chain goes on.
    let rest = tokens[k + 1] ? tokens[k + 1].text : '';
    let n = k + 1;
    for (;;) {
      rest = rest.trimStart();
      if (wrapped && rest.startsWith(')')) rest = rest.slice(1).trimStart();
      wrapped = false;
      if (!rest.startsWith('+') || /^\+[+=]/.test(rest)) break;
      const operand = rest.slice(1).trim();
      if ((operand === '' || ONLY_WRAPPER.test(operand)) && tokens[n + 1]) {
        used.add(n + 1);
        text += tokens[n + 1].text;
        sample += tokens[n + 1].text;
        wrapped = operand !== '';
        n += 2;
        rest = tokens[n] ? tokens[n].text : '';
        continue;
      }
      sample += 'X';
      const next = afterValue(rest.slice(1));
      if (next === null) break;
      rest = next;
    }
    if (!CYRILLIC.test(text)) continue;
    // A fill's "{}" may stand for a quoted value: «X» is matched by "{0}" and "«{0}»" alike.
    out.push({ text, sample: /\{[0-3]\}/.test(text) ? null : sample.replace(/\{\}/g, '«X»') });
  }
  return out;
}

// Texts looked up for one place, `tc('context', 'text')`, as their dictionary key "context|text".
export function contextTexts(code) {
  const texts = [];
  for (const m of code.matchAll(/\btc\(\s*(['"])([\w-]+)\1\s*,\s*(['"])((?:(?!\3)[^\\]|\\.)*)\3/g)) {
    texts.push(m[2] + '|' + m[4]);
  }
  return texts;
}

// The native code's files and their text.
export function nativeSources() {
  return walk(path.join(root, 'app'), ['.cpp', '.h']).map((file) => ({
    file: path.relative(root, file),
    code: fs.readFileSync(file, 'utf8'),
  }));
}

// source text -> the files it was found in
export function collectSourceTexts() {
  const texts = new Map();
  const add = (text, file) => {
    if (!text || !CYRILLIC.test(text)) return;
    if (!texts.has(text)) texts.set(text, new Set());
    texts.get(text).add(path.relative(root, file));
  };
  const src = path.join(root, 'src');
  const skip = [path.join(src, 'i18n'), path.join(src, 'vendor')];
  for (const file of walk(src, ['.js', '.mjs'], skip)) {
    const code = fs.readFileSync(file, 'utf8');
    for (const s of scriptLiterals(code)) add(s, file);
    for (const s of contextTexts(code)) add(s, file);
  }
  for (const file of walk(src, ['.html'], skip)) {
    for (const s of pageTexts(fs.readFileSync(file, 'utf8'))) add(s, file);
  }
  for (const file of walk(path.join(root, 'app'), ['.cpp', '.h'])) {
    for (const s of nativeTexts(fs.readFileSync(file, 'utf8'))) add(s, file);
  }
  return texts;
}
