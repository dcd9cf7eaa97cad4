#!/usr/bin/env node
// Fails on any module import in src/js that leaves its feature folder: a feature folder
// (src/js/<feature>/...) imports only itself, src/js/shared and the npm libraries the build
// packs under vendor/; shared imports only itself and vendor/. The pages' own scripts
// (src/*.js and src/js/*.js) put the features together and may import anything.
//
//   node tools/frontend_layers.mjs [<project folder>]
//
// Reads what the browser reads: static imports, `export ... from`, side-effect imports and
// dynamic `import("...")` with a literal name; comments, strings and template texts are skipped,
// so a page function's source text or a commented-out import counts for nothing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SHARED = 'shared';
const VENDOR = 'vendor';

// Lexes the source into the tokens the import forms are made of: words, punctuation and string
// literals (with the line each starts on). Comments, template texts and regular expressions
// are dropped.
export function tokens(source) {
  const out = [];
  let i = 0;
  let line = 1;
  const n = source.length;
  const prevSignificant = () => out[out.length - 1];
  // A slash starts a regular expression where an operand is expected.
  const regexAllowed = () => {
    const p = prevSignificant();
    if (!p) return true;
    if (p.kind === 'string' || p.kind === 'template') return false;
    if (p.kind === 'word')
      return /^(return|typeof|instanceof|in|of|new|delete|void|throw|case|do|else|yield|await)$/.test(p.value);
    return !/^[)\]}]$/.test(p.value);
  };
  while (i < n) {
    const c = source[i];
    if (c === '\n') {
      line++;
      i++;
    } else if (/\s/.test(c)) {
      i++;
    } else if (c === '/' && source[i + 1] === '/') {
      while (i < n && source[i] !== '\n') i++;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (source[k] === '\n') line++;
      i = stop;
    } else if (c === "'" || c === '"') {
      const start = line;
      let value = '';
      i++;
      while (i < n && source[i] !== c && source[i] !== '\n') {
        if (source[i] === '\\') {
          if (source[i + 1] === '\n') line++;
          value += source[i + 1] ?? '';
          i += 2;
        } else {
          value += source[i++];
        }
      }
      i++;
      out.push({ kind: 'string', value, line: start });
    } else if (c === '`') {
      // A template text, with ${...} parts that may hold strings, templates and braces of their own.
      const start = line;
      i = skipTemplate(source, i + 1, (k) => {
        if (source[k] === '\n') line++;
      });
      out.push({ kind: 'template', value: '`', line: start });
    } else if (c === '/' && regexAllowed()) {
      let inClass = false;
      i++;
      while (i < n && source[i] !== '\n') {
        const d = source[i];
        if (d === '\\') {
          i += 2;
          continue;
        }
        if (d === '[') inClass = true;
        else if (d === ']') inClass = false;
        else if (d === '/' && !inClass) break;
        i++;
      }
      i++;
      while (i < n && /[a-z]/i.test(source[i])) i++;
      out.push({ kind: 'regex', value: '/', line });
    } else if (/[\w$]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(source[j])) j++;
      out.push({ kind: 'word', value: source.slice(i, j), line });
      i = j;
    } else {
      out.push({ kind: 'punct', value: c, line });
      i++;
    }
  }
  return out;
}

// Returns the index after the template text that starts at `i` (just after its backquote).
function skipTemplate(source, i, onChar) {
  const n = source.length;
  while (i < n) {
    const c = source[i];
    onChar(i);
    if (c === '\\') {
      onChar(i + 1);
      i += 2;
    } else if (c === '`') {
      return i + 1;
    } else if (c === '$' && source[i + 1] === '{') {
      i = skipCode(source, i + 2, onChar);
    } else {
      i++;
    }
  }
  return n;
}

// Skips the code of a ${...} part up to its closing brace.
function skipCode(source, i, onChar) {
  const n = source.length;
  let depth = 1;
  while (i < n) {
    const c = source[i];
    onChar(i);
    if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return i + 1;
    else if (c === '`') {
      i = skipTemplate(source, i + 1, onChar);
      continue;
    } else if (c === "'" || c === '"') {
      i++;
      while (i < n && source[i] !== c && source[i] !== '\n') {
        onChar(i);
        i += source[i] === '\\' ? 2 : 1;
      }
    }
    i++;
  }
  return n;
}

// The module names a source imports, each with its line.
export function importsOf(source) {
  const list = [];
  const t = tokens(source);
  const isWord = (k, w) => t[k] && t[k].kind === 'word' && t[k].value === w;
  const isPunct = (k, p) => t[k] && t[k].kind === 'punct' && t[k].value === p;
  const startsStatement = (k) => k === 0 || (t[k - 1].kind === 'punct' && /^[;{}]$/.test(t[k - 1].value))
    || t[k - 1].line < t[k].line;
  for (let k = 0; k < t.length; k++) {
    const member = k > 0 && isPunct(k - 1, '.');
    if (isWord(k, 'import') && !member) {
      // import("x")
      if (isPunct(k + 1, '(')) {
        if (t[k + 2]?.kind === 'string' && isPunct(k + 3, ')')) list.push({ name: t[k + 2].value, line: t[k + 2].line });
        else if (t[k + 2]?.kind === 'template') list.push({ name: null, line: t[k + 2].line });
        continue;
      }
      // import "x";  import a, { b } from "x";  import * as a from "x"
      if (!startsStatement(k) || isPunct(k + 1, '.')) continue;
      if (t[k + 1]?.kind === 'string') {
        list.push({ name: t[k + 1].value, line: t[k + 1].line });
        continue;
      }
      const from = findFrom(t, k + 1);
      if (from >= 0) list.push({ name: t[from + 1].value, line: t[from + 1].line });
    } else if (isWord(k, 'export') && !member && startsStatement(k)) {
      // export * from "x";  export { a } from "x"
      if (isPunct(k + 1, '*') || isPunct(k + 1, '{')) {
        const from = findFrom(t, k + 1);
        if (from >= 0) list.push({ name: t[from + 1].value, line: t[from + 1].line });
      }
    }
  }
  return list;
}

// The `from` of the clause that starts at k, before the statement ends.
function findFrom(t, k) {
  let depth = 0;
  for (; k < t.length; k++) {
    const tok = t[k];
    if (tok.kind === 'punct' && tok.value === '{') depth++;
    else if (tok.kind === 'punct' && tok.value === '}') depth--;
    else if (depth === 0 && tok.kind === 'punct' && tok.value === ';') return -1;
    else if (depth === 0 && tok.kind === 'word' && tok.value === 'from' && t[k + 1]?.kind === 'string') return k;
    else if (tok.kind === 'string' || tok.kind === 'template' || tok.kind === 'regex') return -1;
  }
  return -1;
}

// The layer a file of src/ belongs to: a feature folder's name, "shared", "vendor", or null for
// the pages' own scripts.
export function layerOf(relToSrc) {
  const parts = relToSrc.split('/');
  if (parts[0] === VENDOR) return VENDOR;
  if (parts[0] !== 'js' || parts.length < 3) return null;
  return parts[1];
}

function allowed(from, to) {
  if (from === null) return true;
  if (to === VENDOR || to === SHARED) return true;
  return from === to;
}

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else if (/\.m?js$/.test(entry.name)) out.push(full);
  }
  return out.sort();
}

// Every import in <project>/src/js that goes against the rule, as "file:line: ..." texts.
export function check(project) {
  const src = path.join(project, 'src');
  const faults = [];
  for (const file of walk(path.join(src, 'js'))) {
    const rel = path.relative(src, file).split(path.sep).join('/');
    const from = layerOf(rel);
    if (from === null) continue;
    const shown = path.relative(project, file).split(path.sep).join('/');
    for (const { name, line } of importsOf(fs.readFileSync(file, 'utf8'))) {
      if (name === null) {
        faults.push(`${shown}:${line}: '${from}' imports a module whose name is not a plain string`);
        continue;
      }
      let target;
      if (name.startsWith('./') || name.startsWith('../')) target = path.join(path.dirname(file), name);
      else if (name.startsWith('/')) target = path.join(src, name);
      else {
        faults.push(`${shown}:${line}: '${from}' may not import '${name}' (only files of src/ are loaded)`);
        continue;
      }
      const targetRel = path.relative(src, target).split(path.sep).join('/');
      if (targetRel.startsWith('../')) {
        faults.push(`${shown}:${line}: '${from}' may not import '${name}' (outside src/)`);
        continue;
      }
      const to = layerOf(targetRel) ?? targetRel;
      if (!allowed(from, to)) faults.push(`${shown}:${line}: '${from}' may not import '${to}'`);
    }
  }
  return faults;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const project = path.resolve(process.argv[2] || path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));
  const faults = check(project);
  for (const f of faults) console.error(f);
  if (faults.length) process.exit(1);
  console.log('front-end layers: every feature folder imports only itself and shared');
}
