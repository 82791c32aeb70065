// A small element tree with querySelectorAll for the selector forms the recorder writes: tag, #id, .class,
// [attr="value"], :nth-of-type(n), :first-of-type, *, joined by the child (" > ") or descendant (" ") combinator.
'use strict';

class FakeElement {
  constructor(tag, attrs, children) {
    this.tagName = tag.toUpperCase();
    this.attributes = new Map(Object.entries(attrs || {}));
    this.children = [];
    this.parentElement = null;
    this.text = '';
    for (const c of children || []) {
      if (typeof c === 'string') this.text += c;
      else this.append(c);
    }
  }

  append(child) {
    child.parentElement = this;
    this.children.push(child);
    return child;
  }

  getAttribute(name) {
    return this.attributes.has(name) ? String(this.attributes.get(name)) : null;
  }

  get id() { return this.getAttribute('id') || ''; }

  // The text of the element and of everything inside it.
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(''); }

  *descendants() {
    for (const c of this.children) {
      yield c;
      yield* c.descendants();
    }
  }

  toString() { return '<' + this.tagName.toLowerCase() + (this.id ? '#' + this.id : '') + '>'; }
}

function h(tag, attrs, ...children) {
  return new FakeElement(tag, attrs, children.flat());
}

// ---- selector parsing ----

function readEscape(text, i) {
  // text[i] is the backslash
  const hex = /^[0-9a-fA-F]{1,6}/.exec(text.slice(i + 1));
  if (hex) {
    let end = i + 1 + hex[0].length;
    if (text[end] === ' ') end += 1;
    return { ch: String.fromCodePoint(parseInt(hex[0], 16)), end };
  }
  return { ch: text[i + 1], end: i + 2 };
}

function readIdent(text, i) {
  let out = '';
  while (i < text.length) {
    const c = text[i];
    if (c === '\\') {
      const e = readEscape(text, i);
      out += e.ch;
      i = e.end;
    } else if (/[A-Za-z0-9_\-\u0080-\uFFFF]/.test(c)) {
      out += c;
      i += 1;
    } else {
      break;
    }
  }
  return { value: out, end: i };
}

function readString(text, i) {
  const quote = text[i];
  let out = '';
  i += 1;
  while (i < text.length && text[i] !== quote) {
    if (text[i] === '\\') {
      const e = readEscape(text, i);
      out += e.ch;
      i = e.end;
    } else {
      out += text[i];
      i += 1;
    }
  }
  if (text[i] !== quote) throw new SyntaxError('unterminated string in ' + text);
  return { value: out, end: i + 1 };
}

function parseCompound(text, i) {
  const c = { tag: null, conds: [] };
  if (text[i] === '*') {
    c.conds.push(() => true);
    i += 1;
  }
  else if (/[A-Za-z]/.test(text[i] || '')) {
    const t = readIdent(text, i);
    c.tag = t.value.toLowerCase();
    i = t.end;
  }
  for (;;) {
    const ch = text[i];
    if (ch === '#') {
      const t = readIdent(text, i + 1);
      if (!t.value) throw new SyntaxError('empty id in ' + text);
      c.conds.push((el) => el.getAttribute('id') === t.value);
      i = t.end;
    } else if (ch === '.') {
      const t = readIdent(text, i + 1);
      if (!t.value) throw new SyntaxError('empty class in ' + text);
      c.conds.push((el) => (el.getAttribute('class') || '').split(/\s+/).includes(t.value));
      i = t.end;
    } else if (ch === '[') {
      const name = readIdent(text, i + 1);
      i = name.end;
      if (text[i] === ']') {
        c.conds.push((el) => el.getAttribute(name.value) !== null);
        i += 1;
        continue;
      }
      if (text[i] !== '=') throw new SyntaxError('unsupported attribute test in ' + text);
      i += 1;
      const v = text[i] === '"' || text[i] === "'" ? readString(text, i) : readIdent(text, i);
      i = v.end;
      if (text[i] !== ']') throw new SyntaxError('missing ] in ' + text);
      i += 1;
      c.conds.push((el) => el.getAttribute(name.value) === v.value);
    } else if (text.startsWith(':first-of-type', i)) {
      c.conds.push((el) => !parentOf(el) || parentOf(el).children.find((s) => s.tagName === el.tagName) === el);
      i += ':first-of-type'.length;
    } else if (text.startsWith(':nth-of-type(', i)) {
      const m = /^:nth-of-type\((\d+)\)/.exec(text.slice(i));
      if (!m) throw new SyntaxError('bad nth-of-type in ' + text);
      const n = Number(m[1]);
      c.conds.push((el) => {
        if (!parentOf(el)) return n === 1;
        const same = parentOf(el).children.filter((s) => s.tagName === el.tagName);
        return same.indexOf(el) + 1 === n;
      });
      i += m[0].length;
    } else {
      break;
    }
  }
  if (c.tag === null && c.conds.length === 0) throw new SyntaxError('empty compound at ' + i + ' in ' + text);
  return { compound: c, end: i };
}

// A selector as a list of compounds from left to right with the combinator before each.
function parseSelector(text) {
  const parts = [];
  let i = 0;
  let combinator = null;
  while (i < text.length) {
    const p = parseCompound(text, i);
    parts.push({ combinator, compound: p.compound });
    i = p.end;
    const ws = /^\s*(>)?\s*/.exec(text.slice(i));
    if (!ws[0]) {
      if (i < text.length) throw new SyntaxError('unexpected "' + text[i] + '" in ' + text);
      break;
    }
    combinator = ws[1] ? '>' : ' ';
    i += ws[0].length;
    if (i >= text.length) throw new SyntaxError('dangling combinator in ' + text);
  }
  return parts;
}

function matchesCompound(el, c) {
  if (c.tag && el.tagName.toLowerCase() !== c.tag) return false;
  return c.conds.every((f) => f(el));
}

function matchesFrom(el, parts, k) {
  if (!matchesCompound(el, parts[k].compound)) return false;
  if (k === 0) return true;
  const comb = parts[k].combinator;
  if (comb === '>') return el.parentElement !== null && matchesFrom(el.parentElement, parts, k - 1);
  for (let a = el.parentElement; a; a = a.parentElement) if (matchesFrom(a, parts, k - 1)) return true;
  return false;
}

// The element's parent, or the shadow root it is at the top of (positions count among the root's children).
function parentOf(el) {
  return el.parentElement || el.parentNode || null;
}

// An open shadow root of `host`: its own tree, searched apart from the document's.
class FakeShadowRoot {
  constructor(host, children) {
    this.nodeType = 11;
    this.host = host;
    this.children = [];
    for (const c of children) {
      c.parentNode = this;
      this.children.push(c);
    }
    host.shadowRoot = this;
  }

  querySelectorAll(selector) {
    const parts = parseSelector(selector);
    const all = this.children.flatMap((c) => [c, ...c.descendants()]);
    return all.filter((el) => matchesFrom(el, parts, parts.length - 1));
  }
}

function shadowRootOf(host, ...children) {
  return new FakeShadowRoot(host, children.flat());
}

class FakeDocument {
  constructor(body) {
    this.documentElement = h('html', {}, h('head'), body);
    this.body = body;
  }

  querySelectorAll(selector) {
    const parts = parseSelector(selector);
    const all = [this.documentElement, ...this.documentElement.descendants()];
    return all.filter((el) => matchesFrom(el, parts, parts.length - 1));
  }
}

function documentWith(...bodyChildren) {
  return new FakeDocument(h('body', {}, ...bodyChildren));
}

// Finds the element of a fake document by a marker attribute the test put on it.
function byMark(doc, mark) {
  const all = [doc.documentElement, ...doc.documentElement.descendants()];
  const found = all.filter((el) => el.attributes.get('__mark') === mark);
  if (found.length !== 1) throw new Error('mark ' + mark + ' found ' + found.length + ' times');
  return found[0];
}

module.exports = { h, documentWith, byMark, parseSelector, shadowRootOf };
