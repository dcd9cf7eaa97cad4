// A small element tree for front-end modules that build their own markup: elements with
// attributes, properties, classes, listeners and text, and a querySelectorAll for compound
// selectors (tag, .class, [attr="value"]) joined by spaces.

class FakeText {
  constructor(text) {
    this.nodeType = 3;
    this.data = String(text);
    this.parentNode = null;
  }
  get textContent() {
    return this.data;
  }
}

export class FakeElement {
  constructor(tag) {
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.childNodes = [];
    this.parentNode = null;
    this.attributes = {};
    this.dataset = {};
    this.listeners = {};
    this.checked = false;
    this.disabled = false;
    this.hidden = false;
    this.style = {};
    const self = this;
    this.classList = {
      add: (...c) => { self.className = [...new Set([...self.classes(), ...c])].join(' '); },
      remove: (...c) => { self.className = self.classes().filter((x) => !c.includes(x)).join(' '); },
      toggle: (c, on) => {
        const want = on === undefined ? !self.classes().includes(c) : !!on;
        if (want) self.classList.add(c);
        else self.classList.remove(c);
      },
      contains: (c) => self.classes().includes(c),
    };
    this.className = '';
  }
  classes() {
    return String(this.className || '').split(/\s+/).filter(Boolean);
  }
  get value() {
    return this._value !== undefined ? this._value : (this.attributes.value ?? '');
  }
  set value(v) {
    this._value = this.tagName === 'PROGRESS' ? Number(v) : String(v);
  }
  get title() {
    return this.attributes.title ?? '';
  }
  set title(v) {
    this.attributes.title = String(v);
  }
  setAttribute(k, v) {
    this.attributes[k] = String(v);
    if (k.startsWith('data-')) this.dataset[k.slice(5).replace(/-(\w)/g, (m, c) => c.toUpperCase())] = String(v);
  }
  getAttribute(k) {
    if (k.startsWith('data-')) {
      const d = this.dataset[k.slice(5).replace(/-(\w)/g, (m, c) => c.toUpperCase())];
      if (d !== undefined) return d;
    }
    if (k === 'class') return this.className;
    return k in this.attributes ? this.attributes[k] : null;
  }
  hasAttribute(k) {
    return this.getAttribute(k) !== null;
  }
  addEventListener(name, fn) {
    (this.listeners[name] ||= []).push(fn);
  }
  removeEventListener(name, fn) {
    this.listeners[name] = (this.listeners[name] || []).filter((f) => f !== fn);
  }
  // Runs the element's listeners of one event, as a user's action would.
  fire(name) {
    const event = { type: name, target: this, currentTarget: this, preventDefault() {} };
    for (const fn of this.listeners[name] || []) fn(event);
  }
  click() {
    if (!this.disabled) this.fire('click');
  }
  append(...nodes) {
    for (const n of nodes.flat()) {
      const node = n instanceof FakeElement || n instanceof FakeText ? n : new FakeText(n);
      node.parentNode = this;
      this.childNodes.push(node);
    }
  }
  appendChild(node) {
    this.append(node);
    return node;
  }
  replaceChildren(...nodes) {
    this.childNodes = [];
    this.append(...nodes);
  }
  get children() {
    return this.childNodes.filter((n) => n instanceof FakeElement);
  }
  get textContent() {
    return this.childNodes.map((n) => n.textContent).join('');
  }
  set textContent(v) {
    this.childNodes = [];
    if (v !== '' && v !== null && v !== undefined) this.append(String(v));
  }
  descendants() {
    const out = [];
    for (const c of this.children) out.push(c, ...c.descendants());
    return out;
  }
  matches(compound) {
    const re = /([a-zA-Z][\w-]*)|\.([\w-]+)|\[([\w-]+)(?:=["']?([^"'\]]*)["']?)?\]/g;
    let m;
    while ((m = re.exec(compound))) {
      if (m[1] && this.tagName !== m[1].toUpperCase()) return false;
      if (m[2] && !this.classes().includes(m[2])) return false;
      if (m[3]) {
        const v = this.getAttribute(m[3]);
        if (v === null || (m[4] !== undefined && v !== m[4])) return false;
      }
    }
    return true;
  }
  querySelectorAll(selector) {
    const parts = selector.trim().split(/\s+/);
    let scope = [this];
    for (const part of parts) {
      const next = new Set();
      for (const s of scope) for (const d of s.descendants()) if (d.matches(part)) next.add(d);
      scope = [...next];
    }
    return scope;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
}

// Installs the document and the globals the modules use; returns the document.
export function installDom() {
  const document = {
    createElement: (tag) => new FakeElement(tag),
    createTextNode: (text) => new FakeText(text),
  };
  globalThis.document = document;
  globalThis.CSS ??= { escape: (s) => String(s).replace(/["\\]/g, '\\$&') };
  return document;
}
