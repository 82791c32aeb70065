'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const Session = require('../../extension/lib/session.js');

const step = (n) => ({ action: 'note', description: 'step ' + n });

test('steps are kept only while recording', () => {
  const cases = [
    ['stopped', Session.emptySession()],
    ['paused', Session.pause(Session.record(Session.emptySession()))],
    ['stopped after recording', Session.stop(Session.record(Session.emptySession()))],
  ];
  for (const [name, state] of cases) {
    const r = Session.addStep(state, step(1));
    assert.equal(r.entry, null, name);
    assert.deepEqual(r.state.entries, [], name);
  }
  const r = Session.addStep(Session.record(Session.emptySession()), step(1), { sensitive: true, pageUrl: 'https://a.example/' });
  assert.deepEqual(r.entry, { id: 1, step: step(1), sensitive: true, pageUrl: 'https://a.example/', sent: null });
  assert.deepEqual(r.state.entries, [r.entry]);
});

test('a session goes through record, delete, save, record again and clear', () => {
  let s = Session.record(Session.emptySession());
  for (let i = 1; i <= 3; i++) s = Session.addStep(s, step(i)).state;
  s = Session.markSent(s, 2, false);
  assert.deepEqual(s.entries.map((e) => [e.id, e.sent]), [[1, null], [2, false], [3, null]]);

  s = Session.removeStep(s, 2);
  assert.deepEqual(s.entries.map((e) => e.step.description), ['step 1', 'step 3']);

  s = Session.saved(s, { ok: true, file: '/plans/x.json' });
  assert.equal(s.mode, 'stopped');
  assert.equal(s.lastSave.file, '/plans/x.json');
  assert.equal(s.entries.length, 2, 'a save keeps the steps');

  // Recording again goes on after the saved steps and forgets the old save result; ids never repeat.
  s = Session.addStep(Session.record(s), step(4)).state;
  assert.equal(s.lastSave, null);
  assert.deepEqual(s.entries.map((e) => e.id), [1, 3, 4]);

  s = Session.clear(s);
  assert.equal(s.mode, 'stopped');
  assert.deepEqual(s.entries, []);
  s = Session.addStep(Session.record(s), step(5)).state;
  assert.deepEqual(s.entries.map((e) => e.id), [5]);
});

test('a stored session of another shape reads as a sound one', () => {
  const cases = [undefined, null, {}, { mode: 'weird', entries: 'x' }];
  for (const stored of cases) {
    const s = Session.normalize(stored);
    assert.equal(s.mode, 'stopped');
    assert.deepEqual(s.entries, []);
    assert.equal(s.nextId, 1);
  }
});
