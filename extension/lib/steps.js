// Recorded steps in the replay engine's vocabulary, with the readable descriptions people see.
// Loaded as a classic script by the content script, the service worker and the side panel, and by
// require() in Node tests.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.RecorderSteps = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // WebDriver's Enter key: typed at the end of a value, it presses Enter after the text on replay.
  const ENTER_KEY = '\uE007';

  const NAME_LIMIT = 50;
  const TEXT_LIMIT = 80;

  // Input types whose value a person types; the others are clicked.
  const TEXT_INPUT_TYPES = new Set(['', 'text', 'email', 'password', 'search', 'tel', 'url', 'number',
    'date', 'datetime-local', 'month', 'week', 'time']);
  const BUTTON_INPUT_TYPES = new Set(['submit', 'button', 'reset', 'image']);

  // Top-level loads that the person asked for by address; link clicks and form posts are recorded as clicks.
  const ADDRESS_TRANSITIONS = new Set(['typed', 'generated', 'auto_bookmark', 'keyword', 'keyword_generated']);

  function normalizeText(value) {
    return String(value === null || value === undefined ? '' : value).replace(/\s+/g, ' ').trim();
  }

  // Cuts by code points so that no character is split; a cut text ends in an ellipsis.
  function cut(value, limit) {
    const chars = Array.from(normalizeText(value));
    if (chars.length <= limit) return chars.join('');
    return chars.slice(0, limit - 1).join('').trimEnd() + '\u2026';
  }

  function lower(value) { return String(value || '').toLowerCase(); }

  function isTextField(info) {
    const tag = lower(info.tag);
    if (tag === 'textarea') return true;
    if (tag === 'input') return TEXT_INPUT_TYPES.has(lower(info.type));
    if (info.contentEditable) return true;
    return lower(info.role) === 'textbox' || lower(info.role) === 'searchbox';
  }

  function isPassword(info) {
    return lower(info.tag) === 'input' && lower(info.type) === 'password';
  }

  // What a person would call the element.
  function elementKind(info) {
    const tag = lower(info.tag);
    const type = lower(info.type);
    const role = lower(info.role);
    if (role === 'button' || tag === 'button' || (tag === 'input' && BUTTON_INPUT_TYPES.has(type))) return 'button';
    if (role === 'link' || (tag === 'a' && info.href)) return 'link';
    if (role === 'checkbox' || role === 'switch' || (tag === 'input' && type === 'checkbox')) return 'checkbox';
    if (role === 'radio' || (tag === 'input' && type === 'radio')) return 'radio button';
    if (role === 'tab') return 'tab';
    if (role === 'menuitem') return 'menu item';
    if (tag === 'select' || role === 'listbox' || role === 'combobox') return 'list';
    if (tag === 'input' && type === 'file') return 'file field';
    if (isTextField(info)) return 'field';
    if (tag === 'option' || role === 'option') return 'option';
    if (/^h[1-6]$/.test(tag) || role === 'heading') return 'heading';
    if (tag === 'img' || role === 'img') return 'image';
    if (tag === 'label') return 'label';
    if (tag === 'li' || role === 'listitem') return 'item';
    if (tag === 'td' || tag === 'th' || role === 'cell') return 'cell';
    if (tag === 'p') return 'paragraph';
    if (tag === 'table') return 'table';
    if (tag === 'form') return 'form';
    if (tag === 'nav') return 'navigation';
    if (tag === 'summary') return 'summary';
    if (normalizeText(info.text)) return 'text';
    return 'element';
  }

  // The element's name as its label shows it; `useText` lets the element's own text name it.
  function elementName(info, useText) {
    const kind = elementKind(info);
    const sources = [info.ariaLabel, info.labelText];
    if (kind === 'field' || kind === 'list' || kind === 'file field') {
      sources.push(info.placeholder, info.title, info.name);
    } else {
      if (useText) sources.push(info.text);
      sources.push(info.value && kind === 'button' ? info.value : '', info.alt, info.title);
      if (kind === 'checkbox' || kind === 'radio button') sources.push(info.name);
    }
    for (const s of sources) {
      const n = normalizeText(s);
      if (n) return cut(n, NAME_LIMIT);
    }
    return '';
  }

  function quoted(text) { return "'" + text + "'"; }

  // "the 'Add to cart' button", or "the email field" when it has no name.
  function elementPhrase(info, useText) {
    const kind = elementKind(info);
    const name = elementName(info, useText === undefined ? true : useText);
    if (name) return 'the ' + quoted(name) + ' ' + kind;
    if (info.id) return 'the ' + kind + ' ' + quoted('#' + info.id);
    if (kind === 'element' && info.tag) return 'the <' + lower(info.tag) + '> element';
    return 'the ' + kind;
  }

  function navigateStep(url) {
    return { action: 'navigate', url: String(url), description: 'Open ' + url };
  }

  function clickStep(selector, info) {
    return { action: 'click', selector, description: 'Click ' + elementPhrase(info) };
  }

  // ---- Secrets ----
  // A secret field's value is recorded as a placeholder that the replay fills in from SMOKE_SECRET_NAME or
  // secrets.env; the value itself stays in the page.

  const SECRET_PATTERN = /\{\{secret:([A-Z0-9_]+)\}\}/g;

  function secretPlaceholder(name) {
    return '{{secret:' + name + '}}';
  }

  // Upper case, every character but A-Z, 0-9 and "_" turned into "_"; empty when nothing is left.
  function secretNameFrom(text) {
    const t = normalizeText(text);
    return t ? Array.from(t.toUpperCase(), (c) => (/[A-Z0-9_]/.test(c) ? c : '_')).join('') : '';
  }

  // The name a secret field suggests: its label, else its name attribute, else its id.
  function secretNameOf(info) {
    for (const s of [info.ariaLabel, info.labelText, info.name, info.id]) {
      const n = secretNameFrom(s);
      if (n) return n;
    }
    return isPassword(info) ? 'PASSWORD' : 'SECRET';
  }

  // A field is told apart from others by the page it is on (without query or fragment) and its selector.
  function fieldKey(pageUrl, selector) {
    let page = String(pageUrl || '');
    try {
      const u = new URL(page);
      page = u.origin + u.pathname;
    } catch (e) {
      // Not an address: the text as it is.
    }
    return page + ' ' + String(selector || '');
  }

  // The names a list of steps needs, in order of first use.
  function secretsOf(steps) {
    const names = [];
    for (const step of steps) {
      const v = step && typeof step.value === 'string' ? step.value : '';
      for (const m of v.matchAll(SECRET_PATTERN)) if (!names.includes(m[1])) names.push(m[1]);
    }
    return names;
  }

  function hasSecret(value) {
    return typeof value === 'string' && /\{\{secret:[A-Z0-9_]+\}\}/.test(value);
  }

  // What the person did to a field, in words that hold no value. `kind` is "type" or "select";
  // `phrase` the field as elementPhrase names it.
  function secretDescription(kind, phrase, password, pressedEnter) {
    if (kind === 'select') return 'Select the secret option in ' + phrase;
    return (password ? 'Type the password into ' : 'Type the secret into ') + phrase + (pressedEnter ? ' and press Enter' : '');
  }

  // One step per field edit with the field's final value; `pressedEnter` adds Enter after the text.
  // With `secretName` the value is that secret's placeholder and the typed text is not looked at.
  function typeStep(selector, info, value, pressedEnter, secretName) {
    const enter = pressedEnter ? ENTER_KEY : '';
    if (secretName || isPassword(info)) {
      return {
        action: 'type',
        selector,
        value: secretPlaceholder(secretName || secretNameOf(info)) + enter,
        description: secretDescription('type', elementPhrase(info), isPassword(info), pressedEnter),
      };
    }
    return {
      action: 'type',
      selector,
      value: String(value) + enter,
      description: 'Type into ' + elementPhrase(info) + (pressedEnter ? ' and press Enter' : ''),
    };
  }

  function selectStep(selector, info, optionValue, optionText, secretName) {
    if (secretName) {
      return { action: 'select', selector, value: secretPlaceholder(secretName), description: secretDescription('select', elementPhrase(info)) };
    }
    const shown = cut(optionText || optionValue, NAME_LIMIT);
    return { action: 'select', selector, value: String(optionValue), description: 'Select ' + quoted(shown) + ' in ' + elementPhrase(info) };
  }

  // Options without a value attribute cannot be chosen by value on replay; clicking the option selects it.
  function optionClickStep(optionSelector, listInfo, optionText) {
    return { action: 'click', selector: optionSelector, description: 'Select ' + quoted(cut(optionText, NAME_LIMIT)) + ' in ' + elementPhrase(listInfo) };
  }

  function assertVisibleStep(selector, info) {
    return { action: 'assert', selector, check: 'visible', description: 'Check that ' + elementPhrase(info) + ' is visible' };
  }

  // The text seen while recording is kept as the step's value so that a reader knows what was expected.
  function assertTextStep(selector, info, text) {
    const phrase = elementPhrase(info, false);
    return {
      action: 'assert',
      selector,
      check: 'text',
      value: normalizeText(text),
      description: 'Check that ' + phrase + ' reads ' + quoted(cut(text, TEXT_LIMIT)),
    };
  }

  function waitStep(selector, info) {
    return { action: 'wait', selector, description: 'Wait for ' + elementPhrase(info) };
  }

  function noteStep(text) {
    return { action: 'note', description: normalizeText(text) };
  }

  // ---- Files and tabs ----

  // Where a replay takes the files that upload steps name: beside the plan file.
  const FILES_FOLDER = 'plans/files/';

  function isFileInput(info) {
    return lower(info.tag) === 'input' && lower(info.type) === 'file';
  }

  // The browser tells a page only the chosen file's name, never where it came from: a replay takes the
  // file of that name from the files folder beside the plan.
  function uploadStep(selector, info, fileName) {
    const name = String(fileName);
    return { action: 'upload', selector, value: name, description: 'Choose the file ' + quoted(cut(name, NAME_LIMIT)) + ' in ' + elementPhrase(info) };
  }

  // Later steps act in the tab the application opened ("new") or in the plan's first tab ("main").
  function switchTabStep(which) {
    return which === 'main'
      ? { action: 'switch_tab', value: 'main', description: 'Go back to the first tab' }
      : { action: 'switch_tab', value: 'new', description: 'Go to the tab the page opened' };
  }

  // What the panel says beside an upload step: where the file must be for a replay.
  function uploadNote(step) {
    if (!step || step.action !== 'upload') return '';
    return 'For replays, put ' + String(step.value) + ' in ' + FILES_FOLDER + ' (the files folder beside the plan).';
  }

  // `info` is the field that receives the answer, or null when the answer is only read.
  function screenshotStep(selector, info, prompt) {
    const question = quoted(cut(prompt, TEXT_LIMIT));
    const description = info
      ? 'Ask the LLM ' + question + ' about the screen and type the answer into ' + elementPhrase(info)
      : 'Ask the LLM ' + question + ' about the screen';
    return { action: 'screenshot_llm', selector: info ? selector : '', prompt: String(prompt), description };
  }

  function isWebAddress(url) {
    return /^https?:\/\//i.test(String(url || ''));
  }

  // webNavigation.onCommitted details of a load that becomes a "navigate" step.
  function isRecordableNavigation(details) {
    if (!details || details.frameId !== 0 || !isWebAddress(details.url)) return false;
    const qualifiers = details.transitionQualifiers || [];
    if (qualifiers.includes('forward_back') || qualifiers.includes('from_address_bar')) return true;
    return ADDRESS_TRANSITIONS.has(details.transitionType);
  }

  function originOf(url) {
    try {
      const u = new URL(url);
      return isWebAddress(u.href) ? u.origin : null;
    } catch (e) {
      return null;
    }
  }

  // The application's address: the origin of the first recorded address, else of the first recorded page.
  function baseUrlOf(entries) {
    for (const e of entries) {
      if (e.step && e.step.action === 'navigate') {
        const o = originOf(e.step.url);
        if (o) return o;
      }
    }
    for (const e of entries) {
      const o = originOf(e.pageUrl);
      if (o) return o;
    }
    return null;
  }

  // The step's typed or chosen value as the panel may show it: a secret's placeholder, never a password.
  function displayValue(entry) {
    const step = entry.step || {};
    if (step.value === undefined || step.value === null) return '';
    if (entry.sensitive && !hasSecret(step.value)) return '\u2022\u2022\u2022\u2022\u2022\u2022';
    return String(step.value).split(ENTER_KEY).join(' \u23CE');
  }

  // The target the panel shows beside a step: the address of a navigation, else the selector, after the
  // frames it is in ("#card-frame › #card-number").
  function displayTarget(step) {
    if (!step) return '';
    if (step.action === 'navigate') return String(step.url || '');
    const frames = Array.isArray(step.frame) ? step.frame.map(String) : [];
    return frames.concat(step.selector ? [String(step.selector)] : []).join(' › ');
  }

  // Members in the order a person reads a plan file: what is done, where, to what, how it is found again.
  const STEP_ORDER = ['action', 'url', 'frame', 'selector', 'value', 'check', 'prompt', 'description', 'alternatives',
    'fingerprint'];
  const ALTERNATIVE_ORDER = ['by', 'selector', 'role', 'tag', 'name', 'text'];
  const FINGERPRINT_ORDER = ['tag', 'type', 'role', 'name', 'text', 'attributes', 'place'];

  function ordered(value, order) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return value;
    const out = {};
    for (const k of order) if (Object.prototype.hasOwnProperty.call(value, k)) out[k] = value[k];
    for (const k of Object.keys(value)) if (!(k in out)) out[k] = value[k];
    return out;
  }

  // The step with its members in plan order. Extension messages and storage hand objects on with
  // their keys sorted, which would put `fingerprint` before `selector` in a saved plan.
  function planOrder(step) {
    const out = ordered(step, STEP_ORDER);
    if (!out || typeof out !== 'object' || Array.isArray(out)) return out;
    if (Array.isArray(out.alternatives)) out.alternatives = out.alternatives.map((a) => ordered(a, ALTERNATIVE_ORDER));
    if (out.fingerprint) out.fingerprint = ordered(out.fingerprint, FINGERPRINT_ORDER);
    return out;
  }

  // The body of a save: the steps the panel shows, the name and project when given, the application's origin.
  function saveBody(entries, name, projectId) {
    const body = {};
    const n = String(name || '').trim();
    if (n) body.name = n;
    body.steps = entries.map((e) => planOrder(e.step));
    const p = String(projectId || '').trim();
    if (p) body.project_id = p;
    body.base_url = baseUrlOf(entries);
    return body;
  }

  return {
    ENTER_KEY,
    normalizeText,
    cut,
    isTextField,
    isPassword,
    elementKind,
    elementName,
    elementPhrase,
    navigateStep,
    clickStep,
    typeStep,
    selectStep,
    secretPlaceholder,
    secretNameFrom,
    secretNameOf,
    secretsOf,
    hasSecret,
    secretDescription,
    fieldKey,
    optionClickStep,
    assertVisibleStep,
    assertTextStep,
    waitStep,
    noteStep,
    screenshotStep,
    FILES_FOLDER,
    isFileInput,
    uploadStep,
    switchTabStep,
    uploadNote,
    isWebAddress,
    isRecordableNavigation,
    baseUrlOf,
    displayValue,
    displayTarget,
    saveBody,
    planOrder,
  };
});
