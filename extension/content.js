// Content script of every frame: turns what the person does in the page into steps, and shows the
// command palette. Loaded after lib/selector.js and lib/steps.js; steps go to the service worker, which
// keeps them only while recording. A step in a frame carries the frame's path (the selectors of the
// frame elements, outer first), and one inside open shadow roots a selector that steps into them
// (" >>> "), each part unique in its own document or root.
(function () {
  'use strict';
  if (window.__smokeRecorderLoaded) return;
  window.__smokeRecorderLoaded = true;

  const Sel = globalThis.RecorderSelector;
  const Steps = globalThis.RecorderSteps;

  // Elements a click is meant for; a click on an icon inside a button is the button's.
  const ACTIONABLE = 'a[href], button, input, select, textarea, label, summary, option, [role="button"], ' +
    '[role="link"], [role="checkbox"], [role="radio"], [role="switch"], [role="tab"], [role="menuitem"], ' +
    '[role="option"], [onclick], [contenteditable=""], [contenteditable="true"]';

  let paletteHost = null;
  let lastPointer = null;
  let lastFocusAt = 0;

  function send(message) {
    try {
      return chrome.runtime.sendMessage(message).catch(() => null);
    } catch (e) {
      // The extension was reloaded: this copy of the script can no longer reach it.
      return Promise.resolve(null);
    }
  }

  // What the person types goes nowhere unless a recording is running. Fields marked secret (field key to
  // secret name) and password fields send their secret's placeholder, never their value.
  let recording = false;
  let secretFields = {};
  let announced = false;
  send({ type: 'mode' }).then((r) => {
    // An announcement that overtook this answer is newer than it.
    if (r && r.mode && !announced) {
      recording = r.mode === 'recording';
      secretFields = r.secretFields || {};
    }
  });

  // ---- Frames ----
  // A frame learns its path from its parent's content script, which finds the frame element whose window
  // sent the question and answers with its own path and that element's selector. The path is kept, and
  // asked again whenever the person starts to work in the frame, so that a step is sent at once.

  const FRAME_ASK = 'smoke-recorder:frame-path?';
  const FRAME_ANSWER = 'smoke-recorder:frame-path';
  const FRAME_ASK_LIMIT_MS = 1500;
  const isTop = window.top === window;
  let framePath = isTop ? [] : null;
  let asking = null;

  // The frame elements of a document, those inside open shadow roots too.
  function frameElements(root, out) {
    const found = out || [];
    for (const el of root.querySelectorAll('*')) {
      if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') found.push(el);
      if (el.shadowRoot) frameElements(el.shadowRoot, found);
    }
    return found;
  }

  function askParent() {
    return new Promise((resolve) => {
      const nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
      let timer = null;
      const listen = (e) => {
        const m = e.data;
        if (e.source !== window.parent || !m || m.type !== FRAME_ANSWER || m.nonce !== nonce || !Array.isArray(m.path)) return;
        done(m.path.map(String));
      };
      const done = (path) => {
        window.removeEventListener('message', listen, true);
        clearTimeout(timer);
        resolve(path);
      };
      timer = setTimeout(() => done(null), FRAME_ASK_LIMIT_MS);
      window.addEventListener('message', listen, true);
      window.parent.postMessage({ type: FRAME_ASK, nonce }, '*');
    });
  }

  // This document's frame path, asked afresh; the one known before when the parent does not answer.
  function refreshFramePath() {
    if (isTop) return Promise.resolve([]);
    if (!asking) {
      asking = askParent().then((path) => {
        asking = null;
        if (path) framePath = path;
        return framePath;
      });
    }
    return asking;
  }

  function currentFramePath() {
    return framePath ? Promise.resolve(framePath) : refreshFramePath();
  }

  // A child frame asks for its path: its frame element is the one whose window sent the question.
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object' || m.type !== FRAME_ASK || typeof m.nonce !== 'string' || !e.source) return;
    const mine = (f) => f.contentWindow === e.source;
    // Frames inside shadow roots are looked for only when the document's own do not hold it.
    const frame = Array.from(document.querySelectorAll('iframe, frame')).find(mine) || frameElements(document).find(mine);
    if (!frame) return;
    const selector = selectorOf(frame);
    currentFramePath().then((own) => {
      if (own) e.source.postMessage({ type: FRAME_ANSWER, nonce: m.nonce, path: own.concat([selector]) }, '*');
    });
  }, true);

  if (!isTop) refreshFramePath();

  // `field` describes the field of a type or select step, so that the panel can mark it secret. A step on
  // an element of a frame names the frame's path; in a frame whose path is not known yet it waits for it.
  function recordStep(step, sensitive, field) {
    if (!recording) return Promise.resolve({ recorded: false });
    const go = (path) => {
      if (step.selector && path && path.length) step.frame = path.slice();
      const message = { type: 'record', step, sensitive: Boolean(sensitive), pageUrl: location.href };
      if (field) message.field = field;
      return send(message);
    };
    return framePath ? go(framePath) : currentFramePath().then(go);
  }

  function isInPalette(event) {
    return paletteHost !== null && event.composedPath().includes(paletteHost);
  }

  function asElement(node) {
    if (!node) return null;
    return node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  }

  // ---- Shadow roots ----

  // The element an event is about: inside open shadow roots, not the host the event is retargeted to.
  function deepTarget(e) {
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    return asElement(path.length ? path[0] : e.target);
  }

  function deepActiveElement() {
    let el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  }

  // `change` does not leave a shadow root: each open root the person works in gets the listener itself.
  const watchedRoots = new WeakSet();
  function watchShadowRoots(e) {
    if (typeof e.composedPath !== 'function') return;
    for (const node of e.composedPath()) {
      if (!node || node.nodeType !== Node.DOCUMENT_FRAGMENT_NODE || !node.host || watchedRoots.has(node)) continue;
      watchedRoots.add(node);
      node.addEventListener('change', onChange, true);
    }
  }

  // The document or shadow root the element is in, for lookups by id.
  function rootOf(el) {
    const root = el.getRootNode ? el.getRootNode() : document;
    return root && typeof root.getElementById === 'function' ? root : document;
  }

  // The element's text as shown, white space collapsed; `limit` code points at most when given.
  function visibleText(el, limit) {
    const text = Steps.normalizeText(typeof el.innerText === 'string' ? el.innerText : el.textContent);
    return limit ? Array.from(text).slice(0, limit).join('') : text;
  }

  function labelTextOf(el) {
    const ids = (el.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
    const root = rootOf(el);
    const byIds = ids.map((id) => root.getElementById(id)).filter(Boolean).map((n) => visibleText(n, 200)).join(' ');
    if (byIds.trim()) return byIds;
    if (el.labels && el.labels.length) return Array.from(el.labels).map((n) => visibleText(n, 200)).join(' ');
    return '';
  }

  // What the step builders need to know about an element to describe it.
  function elementInfo(el) {
    const tag = el.tagName.toLowerCase();
    const isField = tag === 'input' || tag === 'textarea' || tag === 'select';
    const img = tag === 'img' ? el : el.querySelector && el.querySelector('img[alt]');
    return {
      tag,
      type: tag === 'input' ? String(el.type || 'text').toLowerCase() : String(el.getAttribute('type') || '').toLowerCase(),
      role: el.getAttribute('role') || '',
      ariaLabel: el.getAttribute('aria-label') || '',
      labelText: labelTextOf(el),
      text: isField ? '' : visibleText(el, 200),
      value: tag === 'input' && /^(submit|button|reset)$/i.test(el.type) ? el.value : '',
      placeholder: el.getAttribute('placeholder') || '',
      title: el.getAttribute('title') || '',
      alt: img ? img.getAttribute('alt') || '' : '',
      name: el.getAttribute('name') || '',
      id: el.id || '',
      href: el.getAttribute('href') || '',
      contentEditable: Boolean(el.isContentEditable) && !isField,
    };
  }

  // Unique in the element's own document or shadow root; inside shadow roots, each host's selector in its
  // own root first, joined by " >>> ".
  function selectorOf(el) {
    const parts = [];
    for (let node = el; node;) {
      const root = node.getRootNode();
      parts.unshift(Sel.buildSelector(node, root));
      node = Sel.isShadowRoot(root) ? root.host : null;
    }
    return parts.join(' >>> ');
  }

  // The field of a type or select step as the session keeps it, and the name of its secret when its
  // value must stay in the page ('' otherwise).
  function fieldOf(selector, info) {
    return {
      key: Steps.fieldKey(location.href, selector),
      name: Steps.secretNameOf(info),
      phrase: Steps.elementPhrase(info),
      password: Steps.isPassword(info),
    };
  }

  function secretNameFor(field) {
    const marked = Object.prototype.hasOwnProperty.call(secretFields, field.key) ? secretFields[field.key] : '';
    return marked || (field.password ? field.name : '');
  }

  // A typed or chosen step of a secret field: an editable region's own text is its value, so it leaves
  // the fingerprint too.
  function withoutValueText(step) {
    if (step.fingerprint && step.fingerprint.text) step.fingerprint.text = '';
    return step;
  }

  // The step with the other ways to find its element and the element's fingerprint, for a replay
  // whose selector no longer finds it. Inside a shadow root both are those of the root.
  function located(step, el) {
    if (!el || !step.selector) return step;
    const root = el.getRootNode();
    step.alternatives = Sel.alternativesOf(el, root, Sel.buildSelector(el, root));
    step.fingerprint = Sel.fingerprintOf(el, root);
    return step;
  }

  // ---- Recording what the person does ----

  let skipClickOn = null;
  let enterRecorded = null;
  let editing = null;

  window.addEventListener('pointermove', (e) => {
    if (e.isTrusted && !isInPalette(e)) lastPointer = { x: e.clientX, y: e.clientY, at: performance.now() };
  }, { capture: true, passive: true });

  window.addEventListener('pointerdown', (e) => {
    if (!e.isTrusted || isInPalette(e)) return;
    watchShadowRoots(e);
    if (!isTop) refreshFramePath();
  }, { capture: true, passive: true });

  window.addEventListener('focusin', (e) => {
    if (!e.isTrusted || isInPalette(e)) return;
    watchShadowRoots(e);
    if (!isTop) refreshFramePath();
    lastFocusAt = performance.now();
    const el = deepTarget(e);
    if (el && el.isContentEditable && !/^(input|textarea)$/i.test(el.tagName)) editing = { el, text: visibleText(el) };
  }, true);

  // Editable regions have no change event: their text is compared when they lose focus.
  window.addEventListener('focusout', (e) => {
    if (!e.isTrusted || !editing || deepTarget(e) !== editing.el) return;
    const { el, text } = editing;
    editing = null;
    const now = el.innerText;
    if (Steps.normalizeText(now) === text) return;
    const selector = selectorOf(el);
    const info = elementInfo(el);
    const field = fieldOf(selector, info);
    const secret = secretNameFor(field);
    const step = located(Steps.typeStep(selector, info, secret ? '' : now, false, secret), el);
    recordStep(secret ? withoutValueText(step) : step, Boolean(secret), field);
  }, true);

  window.addEventListener('click', (e) => {
    if (!e.isTrusted || isInPalette(e)) return;
    const hit = deepTarget(e);
    if (!hit) return;
    const el = hit.closest(ACTIONABLE) || hit;
    if (el === skipClickOn) {
      skipClickOn = null;
      return;
    }
    // Enter in a form's field submits it through a click on its default button, which the browser makes
    // itself (no pointer, focus still in the field): the Enter already recorded is that submission.
    if (e.detail === 0 && enterRecorded && enterRecorded.el.form && el.form === enterRecorded.el.form &&
        deepActiveElement() === enterRecorded.el) return;
    const info = elementInfo(el);
    // Fields are typed into, lists chosen from and files chosen; clicking into them is not a step of its own.
    if (info.tag === 'select' || info.tag === 'option' || Steps.isTextField(info) || Steps.isFileInput(info)) return;
    if (info.tag === 'label' && el.control) {
      const control = el.control;
      const controlInfo = elementInfo(control);
      if (control.tagName === 'SELECT' || Steps.isTextField(controlInfo) || Steps.isFileInput(controlInfo)) return;
      // The browser clicks the labelled control right after the label: that second click is the same step.
      skipClickOn = control;
      setTimeout(() => { if (skipClickOn === control) skipClickOn = null; }, 0);
    }
    recordStep(located(Steps.clickStep(selectorOf(el), info), el));
  }, true);

  function recordType(el, pressedEnter) {
    const info = elementInfo(el);
    const selector = selectorOf(el);
    const field = fieldOf(selector, info);
    const secret = secretNameFor(field);
    // The value is read only when it may leave the page.
    const step = Steps.typeStep(selector, info, secret ? '' : el.value, pressedEnter, secret);
    recordStep(located(step, el), Boolean(secret), field);
  }

  function recordSelect(el) {
    const option = el.selectedOptions && el.selectedOptions[0];
    if (!option) return;
    const info = elementInfo(el);
    const selector = selectorOf(el);
    const field = fieldOf(selector, info);
    const secret = secretNameFor(field);
    // A secret list is chosen by value on replay, whether or not its options carry a value attribute.
    if (secret) {
      recordStep(located(Steps.selectStep(selector, info, '', '', secret), el), true, field);
      return;
    }
    const text = visibleText(option) || option.label || option.value;
    if (option.hasAttribute('value')) recordStep(located(Steps.selectStep(selector, info, option.value, text), el), false, field);
    else recordStep(located(Steps.optionClickStep(selectorOf(option), info, text), option));
  }

  // The browser tells the page the chosen file's name only: the step names the file, and a replay takes it
  // from the files folder beside the plan.
  function recordUpload(el) {
    const file = el.files && el.files[0];
    if (!file) return;
    recordStep(located(Steps.uploadStep(selectorOf(el), elementInfo(el), file.name), el));
  }

  function onChange(e) {
    if (!e.isTrusted || isInPalette(e)) return;
    const el = deepTarget(e);
    if (!el) return;
    if (el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'file') {
      recordUpload(el);
    } else if (el.tagName === 'SELECT') {
      recordSelect(el);
    } else if (/^(INPUT|TEXTAREA)$/.test(el.tagName) && Steps.isTextField(elementInfo(el))) {
      // Enter already recorded this value; the change that follows it is the same edit.
      if (enterRecorded && enterRecorded.el === el && enterRecorded.value === el.value) {
        enterRecorded = null;
        return;
      }
      recordType(el, false);
    }
  }
  window.addEventListener('change', onChange, true);

  function isPaletteShortcut(e) {
    return (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && (e.code === 'KeyK' || String(e.key).toLowerCase() === 'k');
  }

  window.addEventListener('keydown', (e) => {
    if (!e.isTrusted) return;
    // The browser delivers the extension shortcut as a command; where it does not (another extension holds
    // the keys, or a headless browser), the key press reaches the page and opens the palette here.
    if (isPaletteShortcut(e) && !isInPalette(e)) {
      e.preventDefault();
      e.stopPropagation();
      openPalette();
      return;
    }
    if (isInPalette(e)) return;
    if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !e.isComposing) {
      const el = deepTarget(e);
      if (el && el.tagName === 'INPUT' && Steps.isTextField(elementInfo(el))) {
        // Recorded before the page acts on Enter, which may clear the field or leave the page.
        recordType(el, true);
        enterRecorded = { el, value: el.value };
      }
    }
  }, true);

  // ---- Command palette ----

  const COMMANDS = [
    { id: 'assert-visible', label: 'Assert visible', hint: 'the target is shown', needsTarget: true },
    { id: 'assert-text', label: 'Assert text', hint: 'the target shows its current text', needsTarget: true },
    { id: 'wait', label: 'Wait for element', hint: 'the target is present before going on', needsTarget: true },
    { id: 'outer', label: 'Target the element around it', hint: 'Alt+\u2191: the highlight moves out', needsTarget: true, keepsOpen: true },
    { id: 'inner', label: 'Target the element inside it', hint: 'Alt+\u2193: the highlight moves back in', needsTarget: true, keepsOpen: true },
    { id: 'note', label: 'Add a note', hint: 'a comment in the plan', input: 'Note, then Enter' },
    { id: 'secret', label: 'Keep field secret', hint: 'the focused field records a placeholder, never its value', needsField: true },
    { id: 'question', label: 'Ask about the screenshot', hint: 'the LLM reads the page and fills the focused field', input: 'Question about the screen, then Enter' },
  ];

  const PALETTE_CSS = `
    :host { all: initial; }
    .backdrop { position: fixed; inset: 0; background: rgba(15, 23, 42, 0.25); z-index: 2147483646; }
    .box { position: fixed; top: 12vh; left: 50%; transform: translateX(-50%); width: min(560px, 92vw);
      background: #fff; color: #0f172a; border-radius: 10px; box-shadow: 0 18px 50px rgba(0,0,0,.35);
      font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; z-index: 2147483647; overflow: hidden; }
    .head { padding: 10px 14px 6px; font-size: 12px; color: #475569; display: flex; justify-content: space-between; gap: 12px; }
    .head b { color: #0f172a; }
    .target { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    input { box-sizing: border-box; width: calc(100% - 28px); margin: 4px 14px 8px; padding: 9px 10px; font: inherit;
      border: 1px solid #cbd5e1; border-radius: 6px; outline: none; }
    input:focus { border-color: #2563eb; box-shadow: 0 0 0 2px rgba(37,99,235,.2); }
    ul { list-style: none; margin: 0; padding: 0 0 8px; max-height: 50vh; overflow: auto; }
    li { padding: 7px 14px; cursor: pointer; display: flex; justify-content: space-between; gap: 12px; }
    li span { color: #64748b; font-size: 12px; }
    li.active { background: #eff6ff; }
    li.disabled { color: #94a3b8; cursor: default; }
    .message { padding: 0 14px 10px; font-size: 13px; color: #b45309; }
    .message:empty { display: none; }
    .message.info { color: #334155; }
    .highlight { position: fixed; pointer-events: none; border: 2px solid #f59e0b; border-radius: 3px;
      background: rgba(245, 158, 11, .12); z-index: 2147483645; }
    .toast { position: fixed; right: 16px; bottom: 16px; max-width: 420px; padding: 10px 14px; border-radius: 8px;
      background: #0f172a; color: #f8fafc; font: 13px/1.4 system-ui, sans-serif; z-index: 2147483647; }
  `;

  let palette = null;

  function isPageElement(el) {
    return Boolean(el) && el !== document.body && el !== document.documentElement && el !== paletteHost;
  }

  const within = (r, x, y) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;

  // True when one of the element's own text nodes is drawn under the point.
  function ownTextAt(el, x, y) {
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.data.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      if (Array.from(range.getClientRects()).some((r) => within(r, x, y))) return true;
    }
    return false;
  }

  function opaque(color) {
    const m = /^rgba?\(([^)]*)\)$/.exec(String(color).trim());
    if (!m) return color !== 'transparent';
    const parts = m[1].split(/[,\s/]+/).filter(Boolean);
    return parts.length < 4 || parseFloat(parts[3]) > 0;
  }

  // Elements that draw something of their own, whatever their style.
  const DRAWN = /^(IMG|SVG|CANVAS|VIDEO|PICTURE|IFRAME|INPUT|TEXTAREA|SELECT|BUTTON|PROGRESS|METER)$/i;

  // True when the element paints its box: an image, a control, a background or a border. An overlay that
  // only positions other elements paints nothing and is looked through.
  function boxShows(el) {
    if (DRAWN.test(el.tagName)) return true;
    const style = getComputedStyle(el);
    if (style.backgroundImage !== 'none' || opaque(style.backgroundColor)) return true;
    return ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(style['border' + side + 'Width']) > 0 &&
      style['border' + side + 'Style'] !== 'none' && opaque(style['border' + side + 'Color']));
  }

  function seen(el) {
    return typeof el.checkVisibility !== 'function' || el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  }

  // The element under the pointer as the person sees it: of the elements stacked at the point, topmost
  // first, the first whose own text is under the pointer or whose box shows there. A transparent overlay
  // (a filter bar laid over a whole footer) has neither, so the text beneath it wins.
  function elementAtPointer() {
    if (!lastPointer) return null;
    const { x, y } = lastPointer;
    const pick = (stack) => stack.find((el) => seen(el) && (ownTextAt(el, x, y) || boxShows(el))) || stack[0] || null;
    let el = pick(document.elementsFromPoint(x, y).filter(isPageElement));
    // Inside open shadow roots, the element the person sees there.
    while (el && el.shadowRoot && typeof el.shadowRoot.elementsFromPoint === 'function') {
      const root = el.shadowRoot;
      const inner = pick(root.elementsFromPoint(x, y).filter((n) => n !== el && root.contains(n)));
      if (!inner) break;
      el = inner;
    }
    return el;
  }

  // The element inside `el` toward the point the person pointed at, else its first shown child.
  function childToward(el) {
    const children = Array.from(el.children).filter((c) => c !== paletteHost);
    const at = lastPointer && children.find((c) => within(c.getBoundingClientRect(), lastPointer.x, lastPointer.y));
    return at || children.find((c) => seen(c) && c.getClientRects().length > 0) || null;
  }

  function focusedElement() {
    const el = deepActiveElement();
    return el && el !== document.body && el !== document.documentElement && el !== paletteHost ? el : null;
  }

  // The palette opens in the frame that has the focus, not in the frames around it.
  function ownsFocus() {
    const el = document.activeElement;
    return document.hasFocus() && !(el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME'));
  }

  function ensureHost() {
    if (paletteHost && paletteHost.isConnected) return paletteHost.__root;
    paletteHost = document.createElement('smoke-recorder-overlay');
    const root = paletteHost.attachShadow({ mode: 'closed' });
    paletteHost.__root = root;
    // A constructed style sheet is not subject to the page's Content-Security-Policy, a <style> element is.
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(PALETTE_CSS);
      root.adoptedStyleSheets = [sheet];
    } catch (e) {
      const style = document.createElement('style');
      style.textContent = PALETTE_CSS;
      root.appendChild(style);
    }
    document.documentElement.appendChild(paletteHost);
    return root;
  }

  function toast(text) {
    const root = ensureHost();
    const old = root.querySelector('.toast');
    if (old) old.remove();
    const div = document.createElement('div');
    div.className = 'toast';
    div.textContent = text;
    root.appendChild(div);
    setTimeout(() => div.remove(), 3500);
  }

  function closePalette(restoreFocus) {
    if (!palette) return;
    const { nodes, focused } = palette;
    nodes.forEach((n) => n.remove());
    palette = null;
    if (restoreFocus !== false && focused && focused.isConnected) focused.focus({ preventScroll: true });
  }

  function openPalette() {
    if (palette) {
      palette.input.focus();
      return;
    }
    const focused = focusedElement();
    const pointed = elementAtPointer();
    // The most recent of pointing and focusing says which element the person means.
    const target = pointed && (!focused || (lastPointer && lastPointer.at > lastFocusAt)) ? pointed : focused || pointed;
    const field = focused && (Steps.isTextField(elementInfo(focused)) || focused.tagName === 'TEXTAREA') ? focused : null;
    const secretTarget = field || (focused && focused.tagName === 'SELECT' ? focused : null);

    const root = ensureHost();
    const backdrop = document.createElement('div');
    backdrop.className = 'backdrop';
    const box = document.createElement('div');
    box.className = 'box';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', 'Smoke Test Recorder commands');
    const head = document.createElement('div');
    head.className = 'head';
    const title = document.createElement('b');
    title.textContent = 'Smoke Test Recorder';
    const targetLine = document.createElement('div');
    targetLine.className = 'target';
    head.append(title, targetLine);
    const input = document.createElement('input');
    input.type = 'text';
    input.placeholder = 'Type a command, Enter to run, Esc to close';
    input.setAttribute('aria-label', 'Command');
    const list = document.createElement('ul');
    list.setAttribute('role', 'listbox');
    const message = document.createElement('div');
    message.className = 'message';
    box.append(head, input, list, message);
    const highlight = document.createElement('div');
    highlight.className = 'highlight';
    const nodes = [backdrop, box, highlight];
    nodes.forEach((n) => root.appendChild(n));

    palette = { nodes, box, input, list, message, targetLine, highlight, target: null, inward: [], field, secretTarget,
      focused, mode: null, active: 0, recording: null, busy: false };
    showTarget(target);

    // Keys typed into the palette belong to it, not to the page's own shortcuts.
    for (const type of ['keydown', 'keyup', 'keypress']) box.addEventListener(type, (e) => e.stopPropagation());
    backdrop.addEventListener('mousedown', (e) => { e.preventDefault(); closePalette(); });
    input.addEventListener('input', renderList);
    input.addEventListener('keydown', onPaletteKey);

    renderList();
    input.focus({ preventScroll: true });
    send({ type: 'mode' }).then((r) => {
      if (!palette) return;
      if (r && r.mode) {
        recording = r.mode === 'recording';
        secretFields = r.secretFields || {};
      }
      palette.recording = recording;
      if (!palette.recording) showMessage('Not recording: press Record in the side panel first.');
      renderList();
    });
  }

  // Makes `el` the palette's target: the line above the commands names it and the highlight outlines it,
  // so that the person sees which element a command will use before running it.
  function showTarget(el) {
    palette.target = el;
    palette.targetLine.textContent = el ? 'Target: ' + Steps.elementPhrase(elementInfo(el)) : 'No target: point at an element first';
    palette.highlight.hidden = !el;
    if (el) {
      const r = el.getBoundingClientRect();
      Object.assign(palette.highlight.style, { left: r.left - 3 + 'px', top: r.top - 3 + 'px', width: r.width + 2 + 'px', height: r.height + 2 + 'px' });
    }
  }

  // Alt+Up and Alt+Down: the target steps out to the element around it, or back in toward the point.
  function stepTarget(outward) {
    const from = palette.target;
    if (!from) return;
    let to;
    if (outward) {
      const up = from.parentElement || (Sel.isShadowRoot(from.getRootNode()) ? from.getRootNode().host : null);
      to = isPageElement(up) ? up : null;
      if (to) palette.inward.push(from);
    } else {
      to = palette.inward.pop() || childToward(from);
    }
    if (!to) {
      showMessage(outward ? 'The target is the outermost element of the page.' : 'The target has no element inside it.', true);
      return;
    }
    showMessage('');
    showTarget(to);
  }

  function showMessage(text, info) {
    if (!palette) return;
    palette.message.textContent = text;
    palette.message.className = info ? 'message info' : 'message';
  }

  function matchingCommands() {
    const words = palette.input.value.toLowerCase().split(/\s+/).filter(Boolean);
    return COMMANDS.filter((c) => words.every((w) => (c.label + ' ' + c.hint).toLowerCase().includes(w)));
  }

  function isEnabled(command) {
    return palette.recording !== false && !(command.needsTarget && !palette.target) && !(command.needsField && !palette.secretTarget);
  }

  function renderList() {
    if (!palette || palette.mode) return;
    const shown = matchingCommands();
    palette.active = Math.min(palette.active, Math.max(shown.length - 1, 0));
    palette.list.textContent = '';
    shown.forEach((c, i) => {
      const li = document.createElement('li');
      li.setAttribute('role', 'option');
      li.dataset.command = c.id;
      li.className = (i === palette.active ? 'active' : '') + (isEnabled(c) ? '' : ' disabled');
      li.append(document.createTextNode(c.label));
      const hint = document.createElement('span');
      hint.textContent = c.hint;
      li.append(hint);
      li.addEventListener('mousedown', (e) => { e.preventDefault(); runCommand(c); });
      palette.list.appendChild(li);
    });
  }

  function onPaletteKey(e) {
    if (!palette || palette.busy) {
      e.preventDefault();
      return;
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      closePalette();
    } else if (palette.mode) {
      if (e.key === 'Enter') {
        e.preventDefault();
        submitText(palette.input.value);
      }
    } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && e.altKey) {
      e.preventDefault();
      stepTarget(e.key === 'ArrowUp');
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = matchingCommands().length;
      if (n) palette.active = (palette.active + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      renderList();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const c = matchingCommands()[palette.active];
      if (c) runCommand(c);
    }
  }

  function runCommand(command) {
    if (palette.recording === false) {
      showMessage('Not recording: press Record in the side panel first.');
      return;
    }
    if (command.needsTarget && !palette.target) {
      showMessage('Point at an element (or focus a field) before opening the palette.');
      return;
    }
    if (command.needsField && !palette.secretTarget) {
      showMessage('Click into the field (or list) to keep secret before opening the palette.');
      return;
    }
    const target = palette.target;
    if (command.keepsOpen) {
      palette.input.value = '';
      stepTarget(command.id === 'outer');
      renderList();
    } else if (command.id === 'secret') {
      keepSecret(palette.secretTarget);
    } else if (command.id === 'assert-visible') {
      finish(located(Steps.assertVisibleStep(selectorOf(target), elementInfo(target)), target), 'Recorded: assert visible');
    } else if (command.id === 'assert-text') {
      const text = visibleText(target);
      if (!text) {
        showMessage('The target shows no text; use "Assert visible" instead.');
        return;
      }
      finish(located(Steps.assertTextStep(selectorOf(target), elementInfo(target), text), target), 'Recorded: assert text');
    } else if (command.id === 'wait') {
      finish(located(Steps.waitStep(selectorOf(target), elementInfo(target)), target), 'Recorded: wait for element');
    } else {
      palette.mode = command.id;
      palette.list.textContent = '';
      palette.input.value = '';
      palette.input.placeholder = command.input;
      if (command.id === 'question') {
        showMessage(palette.field ? 'The answer will be typed into ' + Steps.elementPhrase(elementInfo(palette.field)) + '.'
          : 'No field has focus: the answer is only shown and checked on replay.', true);
      } else {
        showMessage('');
      }
      palette.input.focus();
    }
  }

  // Marks the field secret with the service worker, then tells the person the name its placeholder uses.
  async function keepSecret(el) {
    closePalette();
    const field = fieldOf(selectorOf(el), elementInfo(el));
    const r = await send({ type: 'mark-secret', field });
    if (r && r.ok && r.name) {
      secretFields = Object.assign({}, secretFields, { [field.key]: r.name });
      toast('Kept secret: this field records {{secret:' + r.name + '}}');
    } else {
      toast('Not marked: ' + (r && r.error ? r.error : 'no answer from the extension'));
    }
  }

  function finish(step, note) {
    closePalette();
    recordStep(step).then((r) => toast(r && r.recorded ? note : 'Not recorded: press Record in the side panel first.'));
  }

  function submitText(text) {
    const value = Steps.normalizeText(text);
    if (!value) return;
    if (palette.mode === 'note') finish(Steps.noteStep(value), 'Recorded: note');
    else if (palette.mode === 'question') askAboutScreenshot(value);
  }

  function nextFrame() {
    return new Promise((resolve) => requestAnimationFrame(() => resolve()));
  }

  // Sets a field's value the way typing would, so that the page's own code sees the change.
  function fillField(el, value) {
    el.focus({ preventScroll: true });
    if (el.isContentEditable && !/^(INPUT|TEXTAREA)$/.test(el.tagName)) {
      el.textContent = value;
    } else {
      const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    }
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }

  async function askAboutScreenshot(question) {
    const { field, box } = palette;
    palette.busy = true;
    // The screenshot shows the page as the person sees it, without the palette over it.
    palette.nodes.forEach((n) => { n.style.visibility = 'hidden'; });
    await nextFrame();
    await nextFrame();
    const answer = await send({ type: 'screenshot', prompt: question, context: document.title });
    if (!palette || palette.box !== box) return;
    palette.nodes.forEach((n) => { n.style.visibility = ''; });
    palette.busy = false;
    if (!answer || !answer.ok) {
      showMessage('The question failed: ' + (answer && answer.error ? answer.error : 'no answer from the extension'));
      palette.input.focus();
      return;
    }
    if (!answer.answer) {
      showMessage('The LLM gave an empty answer; nothing was recorded.');
      palette.input.focus();
      return;
    }
    closePalette(false);
    if (field && field.isConnected) fillField(field, answer.answer);
    const info = field ? elementInfo(field) : null;
    const step = located(Steps.screenshotStep(field ? selectorOf(field) : '', info, question), field);
    const r = await recordStep(step);
    toast('Answer: ' + Steps.cut(answer.answer, 80) + (r && r.recorded ? '' : ' (not recorded: press Record first)'));
  }

  chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (!message) return false;
    if (message.type === 'ping') {
      sendResponse({ ok: true });
    } else if (message.type === 'mode-changed') {
      announced = true;
      recording = message.mode === 'recording';
      secretFields = message.secretFields || {};
      sendResponse({ ok: true });
    } else if (message.type === 'palette') {
      if (ownsFocus()) openPalette();
      sendResponse({ ok: true });
    }
    return false;
  });
})();
