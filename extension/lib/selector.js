// Builds the CSS selector a recorded step uses to find its element again on replay.
// Loaded as a classic script by the content script and the side panel, and by require() in Node tests.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.RecorderSelector = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // Attributes that test authors put on elements precisely so that tests can find them.
  const TEST_ATTRIBUTES = ['data-testid', 'data-test', 'data-test-id', 'data-cy', 'data-qa'];

  // Class names that describe a passing state rather than what the element is.
  const STATE_CLASSES = new Set(['active', 'selected', 'focus', 'focused', 'hover', 'open', 'opened', 'closed',
    'disabled', 'enabled', 'visible', 'hidden', 'show', 'shown', 'current', 'checked', 'collapsed', 'expanded']);

  // CSS.escape of the CSSOM, which Node does not have.
  function cssEscape(value) {
    const text = String(value);
    let out = '';
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      const ch = text.charAt(i);
      if (code === 0) { out += '\uFFFD'; continue; }
      if ((code >= 0x1 && code <= 0x1f) || code === 0x7f ||
          (i === 0 && code >= 0x30 && code <= 0x39) ||
          (i === 1 && code >= 0x30 && code <= 0x39 && text.charCodeAt(0) === 0x2d)) {
        out += '\\' + code.toString(16) + ' ';
        continue;
      }
      if (i === 0 && text.length === 1 && code === 0x2d) { out += '\\' + ch; continue; }
      if (code >= 0x80 || code === 0x2d || code === 0x5f || (code >= 0x30 && code <= 0x39) ||
          (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a)) {
        out += ch;
        continue;
      }
      out += '\\' + ch;
    }
    return out;
  }

  // A double-quoted CSS string that matches only the given text.
  function cssString(value) {
    return '"' + String(value).replace(/\\/g, '\\\\').replace(/"/g, '\\"')
      .replace(/\n/g, '\\a ').replace(/\r/g, '\\d ') + '"';
  }

  // Ids and class names that frameworks generate change from build to build or from load to load.
  function isStableToken(token) {
    if (typeof token !== 'string' || token.length === 0 || token.length > 60) return false;
    if (/\s/.test(token)) return false;
    if (/\d{3,}/.test(token)) return false;
    if (/^[:]|:$/.test(token)) return false;
    if (/[0-9a-f]{8}-?[0-9a-f]{4}/i.test(token)) return false;
    if (/^(ember|react-|radix-|headlessui-|mui-|rc-|__|yui_|ext-gen|gwt-|jsx-|css-|sc-)/i.test(token)) return false;
    return true;
  }

  function isStableClass(name) {
    if (!isStableToken(name)) return false;
    if (!/^[A-Za-z][A-Za-z0-9_-]*$/.test(name)) return false;
    if (STATE_CLASSES.has(name.toLowerCase()) || /^(is|has)-/.test(name)) return false;
    return true;
  }

  function tagOf(el) { return String(el.tagName || '').toLowerCase(); }

  function attr(el, name) {
    const v = el.getAttribute(name);
    return v === null || v === undefined ? null : String(v);
  }

  function childrenOf(el) {
    return el && el.children ? Array.prototype.slice.call(el.children) : [];
  }

  // True when the selector finds this element and nothing else in the page.
  function findsOnly(scope, selector, el) {
    let found;
    try {
      found = scope.querySelectorAll(selector);
    } catch (e) {
      return false;
    }
    return found.length === 1 && found[0] === el;
  }

  // The selectors of the element itself, most robust first; each is tried for uniqueness in turn.
  function ownCandidates(el) {
    const tag = tagOf(el);
    const out = [];
    const id = attr(el, 'id');
    if (id && isStableToken(id)) out.push('#' + cssEscape(id));
    for (const name of TEST_ATTRIBUTES) {
      const v = attr(el, name);
      if (v) {
        out.push('[' + name + '=' + cssString(v) + ']');
        out.push(tag + '[' + name + '=' + cssString(v) + ']');
      }
    }
    const nameAttr = attr(el, 'name');
    if (nameAttr) {
      out.push(tag + '[name=' + cssString(nameAttr) + ']');
      // Radio buttons and checkboxes of one group share the name; the value tells them apart.
      const value = attr(el, 'value');
      if (value !== null) out.push(tag + '[name=' + cssString(nameAttr) + '][value=' + cssString(value) + ']');
    }
    const label = attr(el, 'aria-label');
    if (label) out.push(tag + '[aria-label=' + cssString(label) + ']');
    const placeholder = attr(el, 'placeholder');
    if (placeholder) out.push(tag + '[placeholder=' + cssString(placeholder) + ']');
    const href = attr(el, 'href');
    if (tag === 'a' && href && href.length <= 120 && !/^javascript:/i.test(href)) {
      out.push('a[href=' + cssString(href) + ']');
    }
    const classes = (attr(el, 'class') || '').split(/\s+/).filter(isStableClass);
    for (const c of classes) out.push(tag + '.' + cssEscape(c));
    return out;
  }

  // An ancestor that can anchor a path: its stable id or test attribute, when unique.
  function anchorOf(el, scope) {
    const id = attr(el, 'id');
    if (id && isStableToken(id)) {
      const s = '#' + cssEscape(id);
      if (findsOnly(scope, s, el)) return s;
    }
    for (const name of TEST_ATTRIBUTES) {
      const v = attr(el, name);
      if (v) {
        const s = '[' + name + '=' + cssString(v) + ']';
        if (findsOnly(scope, s, el)) return s;
      }
    }
    return null;
  }

  // The element's step in a path: its tag, with its position among siblings of that tag when it has any.
  function pathSegment(el) {
    const tag = tagOf(el);
    const parent = el.parentElement;
    if (!parent) return tag;
    const same = childrenOf(parent).filter((c) => tagOf(c) === tag);
    if (same.length <= 1) return tag;
    return tag + ':nth-of-type(' + (same.indexOf(el) + 1) + ')';
  }

  // The shortest chain of child steps, anchored where possible, that finds only this element.
  function cssPath(el, scope) {
    let chain = '';
    let cur = el;
    while (cur && tagOf(cur) !== 'html') {
      if (cur !== el) {
        const anchor = anchorOf(cur, scope);
        if (anchor) {
          const anchored = anchor + ' > ' + chain;
          if (findsOnly(scope, anchored, el)) return anchored;
        }
      }
      chain = chain ? pathSegment(cur) + ' > ' + chain : pathSegment(cur);
      if (findsOnly(scope, chain, el)) return chain;
      cur = cur.parentElement;
    }
    return chain ? 'html > ' + chain : tagOf(el);
  }

  // The selector of a recorded step: the first own candidate that is unique in the page, else a short path.
  function buildSelector(el, scope) {
    for (const candidate of ownCandidates(el)) {
      if (findsOnly(scope, candidate, el)) return candidate;
    }
    return cssPath(el, scope);
  }

  return { buildSelector, cssEscape, cssString, isStableToken, isStableClass, findsOnly, TEST_ATTRIBUTES };
});
