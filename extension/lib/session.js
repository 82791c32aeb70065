// The recording session the side panel shows: its mode and the recorded entries. Pure functions of the
// previous state, so the service worker can keep the state in storage and survive being restarted.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.RecorderSession = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const MODES = ['stopped', 'recording', 'paused'];

  function emptySession() {
    return { mode: 'stopped', entries: [], nextId: 1, lastSave: null };
  }

  function normalize(state) {
    const s = Object.assign(emptySession(), state || {});
    if (!MODES.includes(s.mode)) s.mode = 'stopped';
    if (!Array.isArray(s.entries)) s.entries = [];
    return s;
  }

  function withMode(state, mode) {
    return Object.assign({}, normalize(state), { mode });
  }

  const record = (state) => withMode(state, 'recording');
  const pause = (state) => withMode(state, 'paused');
  const stop = (state) => withMode(state, 'stopped');

  // Adds a step while recording. `sent` says whether the training server has it; a password step is
  // flagged so that no view shows its value. Returns the new state and the entry, or null when not recording.
  function addStep(state, step, details) {
    const s = normalize(state);
    if (s.mode !== 'recording') return { state: s, entry: null };
    const d = details || {};
    const entry = { id: s.nextId, step, sensitive: Boolean(d.sensitive), pageUrl: d.pageUrl || '', sent: null };
    return { state: Object.assign({}, s, { entries: s.entries.concat([entry]), nextId: s.nextId + 1, lastSave: null }), entry };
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

  function clear(state) {
    return Object.assign(emptySession(), { nextId: normalize(state).nextId });
  }

  // A save ends the recording; the steps stay so that the plan can be saved again under another name.
  function saved(state, result) {
    return Object.assign({}, normalize(state), { mode: 'stopped', lastSave: result });
  }

  return { emptySession, normalize, record, pause, stop, addStep, markSent, removeStep, clear, saved };
});
