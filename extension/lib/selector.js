// Builds the CSS selector a recorded step uses to find its element again on replay, the other ways to
// find it and its fingerprint.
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

  // True for a shadow root: a selector there is searched in the root, which has no <html> or <body>.
  function isShadowRoot(scope) {
    return Boolean(scope) && scope.nodeType === 11 && Boolean(scope.host);
  }

  // The element's parent, or the shadow root it sits at the top of.
  function parentOf(el) {
    if (el.parentElement) return el.parentElement;
    return isShadowRoot(el.parentNode) ? el.parentNode : null;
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

  // The element's step in a path: its tag, with its position among siblings of that tag when it has any;
  // `firstOfType` writes the first position as ":first-of-type".
  function pathSegment(el, firstOfType) {
    const tag = tagOf(el);
    const parent = parentOf(el);
    if (!parent) return tag;
    const same = childrenOf(parent).filter((c) => tagOf(c) === tag);
    if (same.length <= 1) return tag;
    const at = same.indexOf(el);
    return firstOfType && at === 0 ? tag + ':first-of-type' : tag + ':nth-of-type(' + (at + 1) + ')';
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
    if (isShadowRoot(scope)) return chain || tagOf(el);
    return chain ? 'html > ' + chain : tagOf(el);
  }

  // Elements that a page has once and whose tag alone names where something is.
  const LANDMARK_TAGS = new Set(['header', 'footer', 'nav', 'main', 'aside']);

  // A weaker anchor than an id: a class or a landmark tag that only this ancestor has now. Only lists,
  // tables, forms and landmarks: a row's class is unique only while the list has one row.
  function classAnchorOf(el, scope) {
    const tag = tagOf(el);
    if (!isContainer(el)) return null;
    for (const c of (attr(el, 'class') || '').split(/\s+/).filter(isStableClass)) {
      const s = tag + '.' + cssEscape(c);
      if (findsOnly(scope, s, el)) return s;
    }
    if (LANDMARK_TAGS.has(tag) && findsOnly(scope, tag, el)) return tag;
    return null;
  }

  // The ancestors that can scope a path, nearest first, with their selectors: a stable id or test
  // attribute, else a class or landmark tag, that only that ancestor has. The nearest scope leaves the
  // least of the page for a path to find something else in as the page grows.
  function scopesOf(el, scope) {
    const out = [];
    for (let a = el.parentElement; a && !/^(html|body)$/.test(tagOf(a)); a = a.parentElement) {
      const s = anchorOf(a, scope) || classAnchorOf(a, scope);
      if (s) out.push({ el: a, selector: s });
    }
    return out;
  }

  // A path from the anchor down to the element that finds only it: the element's tag, then the positions
  // of the element and of the ancestors between that have siblings of their tag, from the element up,
  // until the path is unique ("#items li:first-of-type label"); null when none is.
  function scopedPath(el, anchor, scope) {
    const parts = [tagOf(el)];
    const tryParts = () => {
      const s = anchor.selector + ' ' + parts.join(' ');
      return findsOnly(scope, s, el) ? s : null;
    };
    let found = tryParts();
    if (found) return found;
    for (let c = el; c && c !== anchor.el; c = c.parentElement) {
      const segment = pathSegment(c, true);
      if (segment === tagOf(c)) continue;
      if (c === el) parts[parts.length - 1] = segment;
      else parts.unshift(segment);
      found = tryParts();
      if (found) return found;
    }
    return null;
  }

  // The selector of a recorded step: the first own candidate that is unique in the page, else a short
  // path scoped by an ancestor, so that a bare tag that is unique today ("label") does not find another
  // element once the page grows; a bare path only when nothing can scope one.
  function buildSelector(el, scope) {
    for (const candidate of ownCandidates(el)) {
      if (findsOnly(scope, candidate, el)) return candidate;
    }
    for (const anchor of scopesOf(el, scope)) {
      const path = scopedPath(el, anchor, scope);
      if (path) return path;
    }
    return cssPath(el, scope);
  }

  // ---- Other ways to find the element, and what it is ----
  // The replay engine loads this file into the page when it heals a step (replayer/heal_page.js), so
  // roles, names, texts and selectors are worked out there exactly as here, and an element always
  // agrees with its own fingerprint.

  const FIELD_TAGS = ['input', 'textarea', 'select'];
  const NAME_FROM_CONTENT = new Set(['button', 'link', 'heading', 'tab', 'menuitem', 'option', 'cell', 'columnheader',
    'checkbox', 'radio', 'switch', 'listitem', 'treeitem']);
  const IMPLICIT_ROLES = { option: 'option', li: 'listitem', ul: 'list', ol: 'list', nav: 'navigation', main: 'main',
    table: 'table', tr: 'row', td: 'cell', th: 'columnheader', dialog: 'dialog', p: 'paragraph', form: 'form' };
  // Attributes kept in a fingerprint: the ones people and frameworks do not regenerate.
  const FINGERPRINT_ATTRIBUTES = ['id', 'name'].concat(TEST_ATTRIBUTES,
    ['aria-label', 'placeholder', 'title', 'alt', 'href', 'for']);
  const TEXT_LIMIT = 100;

  function norm(value) {
    return String(value === null || value === undefined ? '' : value).replace(/\s+/g, ' ').trim();
  }
  function low(value) { return norm(value).toLowerCase(); }
  function cutText(value, limit) { return Array.from(norm(value)).slice(0, limit).join(''); }

  function typeOf(el) {
    if (tagOf(el) === 'input') return String(el.type || attr(el, 'type') || 'text').toLowerCase();
    return String(attr(el, 'type') || '').toLowerCase();
  }

  function roleOf(el) {
    const explicit = low(attr(el, 'role')).split(' ')[0];
    if (explicit) return explicit;
    const t = tagOf(el);
    const ty = typeOf(el);
    if (t === 'button' || t === 'summary') return 'button';
    if ((t === 'a' || t === 'area') && attr(el, 'href') !== null) return 'link';
    if (t === 'input') {
      if (['button', 'submit', 'reset', 'image'].includes(ty)) return 'button';
      if (ty === 'checkbox' || ty === 'radio') return ty;
      if (ty === 'range') return 'slider';
      if (ty === 'number') return 'spinbutton';
      if (ty === 'search') return 'searchbox';
      if (ty === 'hidden') return '';
      return 'textbox';
    }
    if (t === 'textarea') return 'textbox';
    if (t === 'select') return el.multiple || attr(el, 'multiple') !== null || Number(el.size || attr(el, 'size')) > 1 ? 'listbox' : 'combobox';
    if (/^h[1-6]$/.test(t)) return 'heading';
    if (t === 'img') return attr(el, 'alt') === '' ? 'presentation' : 'img';
    return IMPLICIT_ROLES[t] || '';
  }

  function shownText(el) {
    return norm(typeof el.innerText === 'string' ? el.innerText : el.textContent);
  }

  function byId(scope, id) {
    if (scope && typeof scope.getElementById === 'function') return scope.getElementById(id);
    const found = findAll(scope, '#' + cssEscape(id));
    return found.length ? found[0] : null;
  }

  function findAll(scope, selector) {
    try {
      return Array.prototype.slice.call(scope.querySelectorAll(selector));
    } catch (e) {
      return [];
    }
  }

  // The accessible name, as far as a recorder needs it: labelled-by, aria-label, labels and placeholders
  // of fields, the value of input buttons, alt texts, the content of buttons, links, headings and the like.
  function accessibleName(el, scope) {
    const ids = norm(attr(el, 'aria-labelledby')).split(' ').filter(Boolean);
    const byIds = norm(ids.map((id) => byId(scope, id)).filter(Boolean).map(shownText).join(' '));
    if (byIds) return cutText(byIds, TEXT_LIMIT);
    const label = norm(attr(el, 'aria-label'));
    if (label) return cutText(label, TEXT_LIMIT);
    const t = tagOf(el);
    const ty = typeOf(el);
    if (t === 'input' && ['button', 'submit', 'reset'].includes(ty)) {
      const value = el.value !== undefined ? el.value : attr(el, 'value');
      return cutText(value || (ty === 'submit' ? 'Submit' : ty === 'reset' ? 'Reset' : ''), TEXT_LIMIT);
    }
    if (t === 'img' || (t === 'input' && ty === 'image')) return cutText(attr(el, 'alt'), TEXT_LIMIT);
    if (FIELD_TAGS.includes(t)) {
      const labels = el.labels ? norm(Array.prototype.map.call(el.labels, shownText).join(' ')) : '';
      if (labels) return cutText(labels, TEXT_LIMIT);
      return cutText(attr(el, 'placeholder') || attr(el, 'title'), TEXT_LIMIT);
    }
    if (NAME_FROM_CONTENT.has(roleOf(el))) {
      const content = shownText(el);
      if (content) return cutText(content, TEXT_LIMIT);
    }
    return cutText(attr(el, 'title'), TEXT_LIMIT);
  }

  function visibleTextOf(el) {
    return FIELD_TAGS.includes(tagOf(el)) ? '' : cutText(shownText(el), TEXT_LIMIT);
  }

  // Containers whose name tells a person where an element is: lists, tables, forms, landmarks.
  const CONTAINER_TAGS = new Set(['ul', 'ol', 'dl', 'menu', 'table', 'form', 'fieldset', 'nav', 'header', 'footer',
    'main', 'aside', 'section', 'article', 'dialog']);
  const CONTAINER_ROLES = new Set(['list', 'listbox', 'menu', 'menubar', 'tablist', 'toolbar', 'grid', 'table', 'tree',
    'form', 'search', 'navigation', 'banner', 'contentinfo', 'main', 'complementary', 'region', 'dialog', 'group']);
  const LANDMARK_WORDS = { header: 'header', footer: 'footer', nav: 'navigation', main: 'main', aside: 'sidebar',
    form: 'form', dialog: 'dialog' };
  const PLACE_LIMIT = 60;

  function isContainer(el) {
    return CONTAINER_TAGS.has(tagOf(el)) || CONTAINER_ROLES.has(low(attr(el, 'role')).split(' ')[0]);
  }

  // An id or class in words: "todo-list" and "todoList" are "todo list".
  function inWords(token) {
    return low(String(token).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[-_.:]+/g, ' '));
  }

  // Where the element is, as a person would say it: the name of the nearest labelled ancestor, with a
  // stable id or test attribute, or of the nearest list, table, form or landmark by its class or kind
  // ("todo list" for <ul class="todo-list">, "footer"); '' when nothing names a place.
  function placeOf(el, scope) {
    for (let a = el.parentElement; a && !/^(html|body)$/.test(tagOf(a)); a = a.parentElement) {
      const ids = norm(attr(a, 'aria-labelledby')).split(' ').filter(Boolean);
      const labelled = norm(ids.map((id) => byId(scope, id)).filter(Boolean).map(shownText).join(' ')) || norm(attr(a, 'aria-label'));
      if (labelled) return cutText(labelled, PLACE_LIMIT);
      const id = attr(a, 'id');
      if (id && isStableToken(id)) return cutText(inWords(id), PLACE_LIMIT);
      const tested = TEST_ATTRIBUTES.map((name) => attr(a, name)).find((v) => v && isStableToken(v));
      if (tested) return cutText(inWords(tested), PLACE_LIMIT);
      const tag = tagOf(a);
      if (!isContainer(a)) continue;
      const named = (attr(a, 'class') || '').split(/\s+/).find(isStableClass);
      if (named) return cutText(inWords(named), PLACE_LIMIT);
      if (LANDMARK_WORDS[tag]) return LANDMARK_WORDS[tag];
    }
    return '';
  }

  // What the element is, kept beside its selector so that a replay can tell it from look-alikes.
  function fingerprintOf(el, scope) {
    const attributes = {};
    for (const name of FINGERPRINT_ATTRIBUTES) {
      const v = attr(el, name);
      if (v === null || v === '' || v.length > 200) continue;
      if (name === 'id' && !isStableToken(v)) continue;
      attributes[name] = v;
    }
    return {
      tag: tagOf(el),
      type: typeOf(el),
      role: roleOf(el),
      name: accessibleName(el, scope),
      text: visibleTextOf(el),
      attributes,
      place: placeOf(el, scope),
    };
  }

  function allElements(scope) {
    return findAll(scope, isShadowRoot(scope) ? '*' : 'body *');
  }

  // Other ways to find the element that find only it now, most robust first; `selector` (the step's
  // own) is left out.
  function alternativesOf(el, scope, selector) {
    const out = [];
    const add = (alt) => {
      if (alt.selector !== undefined && (alt.selector === selector || !findsOnly(scope, alt.selector, el))) return;
      if (out.some((o) => JSON.stringify(o) === JSON.stringify(alt))) return;
      out.push(alt);
    };
    const tag = tagOf(el);
    const id = attr(el, 'id');
    if (id && isStableToken(id)) add({ by: 'id', selector: '#' + cssEscape(id) });
    for (const name of TEST_ATTRIBUTES) {
      const v = attr(el, name);
      if (v && findsOnly(scope, '[' + name + '=' + cssString(v) + ']', el)) {
        add({ by: 'data-testid', selector: '[' + name + '=' + cssString(v) + ']' });
        break;
      }
    }
    const nameAttr = attr(el, 'name');
    if (nameAttr) {
      const byName = tag + '[name=' + cssString(nameAttr) + ']';
      const value = attr(el, 'value');
      if (findsOnly(scope, byName, el)) add({ by: 'name', selector: byName });
      else if (value !== null) add({ by: 'name', selector: byName + '[value=' + cssString(value) + ']' });
    }
    const role = roleOf(el);
    const name = accessibleName(el, scope);
    if (role && name) {
      const same = allElements(scope).filter((c) => roleOf(c) === role && low(accessibleName(c, scope)) === low(name));
      if (same.length === 1 && same[0] === el) add({ by: 'role', role, name });
    }
    const text = visibleTextOf(el);
    if (text && (role === 'button' || role === 'link')) {
      const same = findAll(scope, tag).filter((c) => low(visibleTextOf(c)) === low(text));
      if (same.length === 1 && same[0] === el) add({ by: 'text', tag, text });
    }
    add({ by: 'css', selector: cssPath(el, scope) });
    return out;
  }

  return {
    buildSelector, cssEscape, cssString, isStableToken, isStableClass, findsOnly, TEST_ATTRIBUTES,
    roleOf, accessibleName, visibleTextOf, placeOf, fingerprintOf, alternativesOf, isShadowRoot,
  };
});
