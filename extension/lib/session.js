// The recording session the side panel shows: its mode and the recorded entries. Pure functions of the
// previous state, so the service worker can keep the state in storage and survive being restarted.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(require('./steps.js'));
  else root.RecorderSession = factory(root.RecorderSteps);
})(typeof globalThis !== 'undefined' ? globalThis : this, function (Steps) {
  'use strict';

  const MODES = ['stopped', 'recording', 'paused'];

  // `secretFields` maps a field (its page and selector, see fieldKey) to the name of its secret: the
  // fields whose values the recording keeps as placeholders. `mainTab` is the tab the plan started in and
  // `currentTab` the one its last step came from (browser tab ids; null until the first step).
  function emptySession() {
    return { mode: 'stopped', entries: [], nextId: 1, lastSave: null, secretFields: {}, mainTab: null, currentTab: null };
  }

  function normalize(state) {
    const s = Object.assign(emptySession(), state || {});
    if (!MODES.includes(s.mode)) s.mode = 'stopped';
    if (!Array.isArray(s.entries)) s.entries = [];
    if (!s.secretFields || typeof s.secretFields !== 'object' || Array.isArray(s.secretFields)) s.secretFields = {};
    if (typeof s.mainTab !== 'number') s.mainTab = null;
    if (typeof s.currentTab !== 'number') s.currentTab = null;
    return s;
  }

  // ---- Secret fields ----

  function isFieldStep(step) {
    return Boolean(step) && (step.action === 'type' || step.action === 'select');
  }

  // The details of a field that the content script sends beside a type or select step.
  function soundField(field) {
    if (!field || typeof field !== 'object' || typeof field.key !== 'string' || !field.key) return null;
    return {
      key: field.key,
      name: Steps.secretNameFrom(field.name) || 'SECRET',
      phrase: typeof field.phrase === 'string' ? field.phrase : '',
      password: Boolean(field.password),
    };
  }

  // A name for the field's secret: its own when it has one; else `base`, or base_2, base_3, ... when another
  // field already goes by `base`. Two fields share a name only when a person renames one to the other's.
  function nameFor(s, key, base) {
    if (s.secretFields[key]) return s.secretFields[key];
    const taken = new Set(Object.values(s.secretFields));
    for (const e of s.entries) {
      if (!e.field || e.field.key !== key) Steps.secretsOf([e.step]).forEach((n) => taken.add(n));
    }
    if (!taken.has(base)) return base;
    let i = 2;
    while (taken.has(base + '_' + i)) i++;
    return base + '_' + i;
  }

  function firstSecret(step) {
    return Steps.secretsOf([step])[0] || '';
  }

  // The step with the secret's placeholder as its value and a description that names no value. Enter
  // pressed after the value stays. An editable region's own text is its value, so its fingerprint loses it.
  function withSecret(step, name, field) {
    const enter = typeof step.value === 'string' && step.value.endsWith(Steps.ENTER_KEY);
    const out = Object.assign({}, step, { value: Steps.secretPlaceholder(name) + (enter ? Steps.ENTER_KEY : '') });
    if (field && field.phrase) out.description = Steps.secretDescription(step.action, field.phrase, field.password, enter);
    if (out.fingerprint && out.fingerprint.text) out.fingerprint = Object.assign({}, out.fingerprint, { text: '' });
    return out;
  }

  function withSecretFields(s, fields) {
    return Object.assign({}, s, { secretFields: fields });
  }

  function withMode(state, mode) {
    return Object.assign({}, normalize(state), { mode });
  }

  const record = (state) => withMode(state, 'recording');
  const pause = (state) => withMode(state, 'paused');
  const stop = (state) => withMode(state, 'stopped');

  // The step that moves the plan to the tab a step came from, when that is another tab than the last
  // step's: back to the plan's first tab ("main"), or to the tab the page opened ("new").
  function followTab(s, tabId, pageUrl) {
    if (typeof tabId !== 'number') return { state: s, entry: null };
    if (s.mainTab === null) return { state: Object.assign({}, s, { mainTab: tabId, currentTab: tabId }), entry: null };
    if (tabId === s.currentTab) return { state: s, entry: null };
    const step = Steps.switchTabStep(tabId === s.mainTab ? 'main' : 'new');
    const entry = { id: s.nextId, step, sensitive: false, pageUrl: pageUrl || '', sent: null };
    return {
      state: Object.assign({}, s, { currentTab: tabId, nextId: s.nextId + 1, entries: s.entries.concat([entry]) }),
      entry,
    };
  }

  // Adds a step while recording. `sent` says whether the training server has it. A step into a secret
  // field (the page sent its placeholder, or the field was marked secret meanwhile) gets the field's
  // secret name and is flagged so that no view shows a typed value. `details.field` describes the field of
  // a type or select step; `details.tabId` the tab it came from, and a step from another tab than the
  // last step's comes after a switch_tab step. Returns the new state, the entry (null when not
  // recording) and `added`: every entry added, in order.
  function addStep(state, step, details) {
    let s = normalize(state);
    if (s.mode !== 'recording') return { state: s, entry: null, added: [] };
    const d = details || {};
    const moved = followTab(s, d.tabId, d.pageUrl);
    s = moved.state;
    const field = isFieldStep(step) ? soundField(d.field) : null;
    let recorded = step;
    let sensitive = Boolean(d.sensitive);
    if (field && (sensitive || field.password || s.secretFields[field.key] || Steps.hasSecret(step.value))) {
      const name = nameFor(s, field.key, firstSecret(step) || field.name);
      s = withSecretFields(s, Object.assign({}, s.secretFields, { [field.key]: name }));
      recorded = withSecret(step, name, field);
      sensitive = true;
    }
    const entry = { id: s.nextId, step: recorded, sensitive, pageUrl: d.pageUrl || '', sent: null };
    if (field) entry.field = field;
    return {
      state: Object.assign({}, s, { entries: s.entries.concat([entry]), nextId: s.nextId + 1, lastSave: null }),
      entry,
      added: moved.entry ? [moved.entry, entry] : [entry],
    };
  }

  // The lock on a type or select step. Locking makes the field secret: every step into it already recorded
  // holds the placeholder from now on, and later input into it is recorded as the placeholder. Unlocking
  // (not for password fields) records later input as typed again; placeholders already recorded stay,
  // since the values they stand for were never kept.
  function markSecret(state, id, on) {
    const s = normalize(state);
    const entry = s.entries.find((e) => e.id === id);
    if (!entry || !entry.field || !isFieldStep(entry.step)) return s;
    const { key } = entry.field;
    if (!on) {
      if (entry.field.password || !s.secretFields[key]) return s;
      const fields = Object.assign({}, s.secretFields);
      delete fields[key];
      return withSecretFields(s, fields);
    }
    const name = nameFor(s, key, firstSecret(entry.step) || entry.field.name);
    const entries = s.entries.map((e) => (e.field && e.field.key === key && isFieldStep(e.step)
      ? Object.assign({}, e, { step: withSecret(e.step, name, e.field), sensitive: true }) : e));
    return Object.assign({}, s, { entries, secretFields: Object.assign({}, s.secretFields, { [key]: name }), lastSave: null });
  }

  // Makes a field secret before anything is typed into it (the palette's "Keep field secret"), so that
  // not even its first value leaves the page. Steps already recorded into it get the placeholder too.
  function markField(state, details) {
    const s = normalize(state);
    const field = soundField(details);
    if (!field) return s;
    const name = nameFor(s, field.key, field.name);
    const entries = s.entries.map((e) => (e.field && e.field.key === field.key && isFieldStep(e.step)
      ? Object.assign({}, e, { step: withSecret(e.step, name, e.field), sensitive: true }) : e));
    return Object.assign({}, s, { entries, secretFields: Object.assign({}, s.secretFields, { [field.key]: name }) });
  }

  // Renames a secret in every step and field that uses it. A new name already in use joins the two
  // secrets into one. The new name is written the way names are derived (upper case, A-Z, 0-9 and "_").
  function renameSecret(state, from, to) {
    const s = normalize(state);
    const name = Steps.secretNameFrom(to);
    if (!name || !from || name === from) return s;
    const old = Steps.secretPlaceholder(from);
    const entries = s.entries.map((e) => {
      const v = e.step && e.step.value;
      if (typeof v !== 'string' || !v.includes(old)) return e;
      return Object.assign({}, e, { step: Object.assign({}, e.step, { value: v.split(old).join(Steps.secretPlaceholder(name)) }) });
    });
    const fields = {};
    for (const [k, n] of Object.entries(s.secretFields)) fields[k] = n === from ? name : n;
    return Object.assign({}, s, { entries, secretFields: fields, lastSave: null });
  }

  // The secret names the recorded steps need, in order of first use.
  function secretsNeeded(state) {
    return Steps.secretsOf(normalize(state).entries.map((e) => e.step));
  }

  function markSent(state, id, sent) {
    const s = normalize(state);
    return Object.assign({}, s, { entries: s.entries.map((e) => (e.id === id ? Object.assign({}, e, { sent }) : e)) });
  }

  // A wrong step is taken out before saving; the training server keeps its own copy, the save sends this list.
  function removeStep(state, id) {
    const s = normalize(state);
    return Object.assign({}, s, { entries: s.entries.filter((e) => e.id !== id), lastSave: null });
  }

  // A new plan keeps the fields marked secret, so that a field marked once is not recorded in clear later.
  function clear(state) {
    const s = normalize(state);
    return Object.assign(emptySession(), { nextId: s.nextId, secretFields: s.secretFields });
  }

  // A save ends the recording; the steps stay so that the plan can be saved again under another name.
  function saved(state, result) {
    return Object.assign({}, normalize(state), { mode: 'stopped', lastSave: result });
  }

  return {
    emptySession, normalize, record, pause, stop, addStep, markSent, removeStep, clear, saved,
    markSecret, markField, renameSecret, secretsNeeded,
  };
});
