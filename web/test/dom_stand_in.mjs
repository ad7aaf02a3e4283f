// A small stand-in for the browser's document: elements with children,
// attributes, classes, datasets, text and listeners; enough for the table
// (table.mjs) to build and reconcile its rows under node.  Each element
// counts the times it was inserted, so a test can tell a row that stayed
// from one that was moved.
class stand_in_element {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.attributes = new Map();
    this.dataset = {};
    this.listeners = {};
    this.hidden = false;
    this.inserted = 0;
    this.ownText = "";
    const classes = new Set();
    this.classList = {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      toggle: (c, on = !classes.has(c)) => { if (on) classes.add(c); else classes.delete(c); return on; },
      contains: (c) => classes.has(c),
    };
    Object.defineProperty(this, "className", {
      get: () => [...classes].join(" "),
      set: (v) => { classes.clear(); String(v).split(/\s+/).filter(Boolean).forEach((x) => classes.add(x)); },
    });
  }
  get firstChild() { return this.children[0] || null; }
  get nextSibling() {
    if (!this.parentNode) return null;
    const s = this.parentNode.children;
    return s[s.indexOf(this) + 1] || null;
  }
  get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(""); }
  set textContent(v) { this.children = []; this.ownText = String(v); }
  get offsetWidth() { return 0; }
  insertBefore(node, before) {
    if (node.parentNode) node.remove();
    const i = before ? this.children.indexOf(before) : -1;
    if (i < 0) this.children.push(node); else this.children.splice(i, 0, node);
    node.parentNode = this;
    node.inserted++;
    return node;
  }
  appendChild(node) { return this.insertBefore(node, null); }
  append(...nodes) { for (const n of nodes) this.appendChild(n); }
  replaceChildren(...nodes) {
    for (const c of [...this.children]) c.remove();
    this.ownText = "";
    this.append(...nodes);
  }
  remove() {
    if (!this.parentNode) return;
    const s = this.parentNode.children;
    s.splice(s.indexOf(this), 1);
    this.parentNode = null;
  }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  removeAttribute(k) { this.attributes.delete(k); }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  dispatch(type) { for (const fn of this.listeners[type] || []) fn({ target: this }); }
  focus() { globalThis.document.activeElement = this; }
  scrollIntoView() {}
}

export function installDocument() {
  globalThis.document = {
    activeElement: null,
    createElement: (tag) => new stand_in_element(tag),
    createElementNS: (ns, tag) => new stand_in_element(tag),
  };
  return globalThis.document;
}
