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

// Texts looked up for one place, `tc('context', 'text')`, as their dictionary key "context|text".
export function contextTexts(code) {
  const texts = [];
  for (const m of code.matchAll(/\btc\(\s*(['"])([\w-]+)\1\s*,\s*(['"])((?:(?!\3)[^\\]|\\.)*)\3/g)) {
    texts.push(m[2] + '|' + m[4]);
  }
  return texts;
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
