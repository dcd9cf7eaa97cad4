// Runs a plain front-end script of src/ in a fresh context with the given globals.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function loadScript(relative, globals = {}) {
  const context = vm.createContext({ ...globals });
  context.window = context;
  vm.runInContext(fs.readFileSync(path.join(root, 'src', relative), 'utf8'), context, {
    filename: relative,
  });
  return context;
}

// A small element tree: what apply() and vkTheme touch of the DOM.
export class FakeNode {
  constructor(tag, children = [], attrs = {}) {
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.childNodes = children;
    this.attrs = { ...attrs };
    this.style = {
      props: {},
      setProperty(k, v) {
        this.props[k] = v;
      },
    };
  }
  hasAttribute(n) {
    return n in this.attrs;
  }
  getAttribute(n) {
    return n in this.attrs ? this.attrs[n] : null;
  }
  setAttribute(n, v) {
    this.attrs[n] = String(v);
  }
  removeAttribute(n) {
    delete this.attrs[n];
  }
}

export function text(value) {
  return { nodeType: 3, nodeValue: value };
}
