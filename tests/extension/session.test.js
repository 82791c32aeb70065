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

// ---- Secret fields ----

const S = require('../../extension/lib/steps.js');
const LOGIN = 'https://shop.example/login';
const SIGNUP = 'https://shop.example/signup';
const pwInfo = { tag: 'input', type: 'password', labelText: 'Password' };
const tokenInfo = { tag: 'input', type: 'text', labelText: 'API token' };
const sizeInfo = { tag: 'select', labelText: 'Size' };

// What the content script sends for a step into a field: the field, and the placeholder when it is secret.
function fieldOf(page, selector, info) {
  return { key: S.fieldKey(page, selector), name: S.secretNameOf(info), phrase: S.elementPhrase(info), password: S.isPassword(info) };
}
function typed(page, selector, info, value, secret, enter) {
  return [S.typeStep(selector, info, secret ? '' : value, Boolean(enter), secret || ''),
    { sensitive: Boolean(secret), pageUrl: page, field: fieldOf(page, selector, info) }];
}
function record(state, ...steps) {
  let s = state;
  for (const [step, details] of steps) s = Session.addStep(s, step, details).state;
  return s;
}
const values = (s) => s.entries.map((e) => e.step.value);

test('passwords of different fields get distinct names; the same field keeps its name', () => {
  const s = record(Session.record(Session.emptySession()),
    typed(LOGIN, '#pw', pwInfo, '', 'PASSWORD'),
    typed(SIGNUP, '#pw', pwInfo, '', 'PASSWORD'),
    typed(SIGNUP, '#pw2', pwInfo, '', 'PASSWORD', true),
    typed(LOGIN + '?again=1', '#pw', pwInfo, '', 'PASSWORD'));
  assert.deepEqual(values(s), ['{{secret:PASSWORD}}', '{{secret:PASSWORD_2}}', '{{secret:PASSWORD_3}}\uE007', '{{secret:PASSWORD}}']);
  assert.deepEqual(s.secretFields, {
    [LOGIN + ' #pw']: 'PASSWORD', [SIGNUP + ' #pw']: 'PASSWORD_2', [SIGNUP + ' #pw2']: 'PASSWORD_3' });
  assert.ok(s.entries.every((e) => e.sensitive));
  assert.deepEqual(Session.secretsNeeded(s), ['PASSWORD', 'PASSWORD_2', 'PASSWORD_3']);
});

test('the lock on a recorded step replaces its value, and every earlier one of its field, by the placeholder', () => {
  let s = record(Session.record(Session.emptySession()),
    typed(LOGIN, '#token', tokenInfo, 'tok-first'),
    typed(LOGIN, '#user', { tag: 'input', type: 'text', labelText: 'User' }, 'ada'),
    typed(LOGIN, '#token', tokenInfo, 'tok-second', '', true),
    [S.selectStep('#size', sizeInfo, 'large', 'Large'), { pageUrl: LOGIN, field: fieldOf(LOGIN, '#size', sizeInfo) }]);
  assert.deepEqual(values(s), ['tok-first', 'ada', 'tok-second\uE007', 'large']);

  s = Session.markSecret(s, 3, true);
  s = Session.markSecret(s, 4, true);
  assert.deepEqual(values(s), ['{{secret:API_TOKEN}}', 'ada', '{{secret:API_TOKEN}}\uE007', '{{secret:SIZE}}']);
  assert.deepEqual(s.entries.map((e) => e.step.description), ["Type the secret into the 'API token' field", "Type into the 'User' field",
    "Type the secret into the 'API token' field and press Enter", "Select the secret option in the 'Size' list"]);
  assert.deepEqual(s.entries.map((e) => e.sensitive), [true, false, true, true]);
  assert.ok(!JSON.stringify(s).includes('tok-'), 'no typed token is kept anywhere in the session');
  assert.ok(!JSON.stringify(s).includes('large'), 'nor the chosen option');

  // A value that reached the session before the page knew of the lock is replaced as it arrives.
  s = record(s, typed(LOGIN, '#token', tokenInfo, 'tok-late'));
  assert.equal(values(s)[4], '{{secret:API_TOKEN}}');
  assert.equal(s.entries[4].sensitive, true);

  // Unlocked, later input is recorded as typed; the placeholders stay.
  s = Session.markSecret(s, 1, false);
  s = record(s, typed(LOGIN, '#token', tokenInfo, 'tok-clear'));
  assert.deepEqual(values(s).filter((v) => v.startsWith('{{')).length, 4);
  assert.equal(values(s)[5], 'tok-clear');
  assert.equal(Object.keys(s.secretFields).length, 1);
});

test('the lock applies to type and select steps only and never unlocks a password', () => {
  let s = record(Session.record(Session.emptySession()),
    typed(LOGIN, '#pw', pwInfo, '', 'PASSWORD'),
    [S.clickStep('#go', { tag: 'button', text: 'Go' }), { pageUrl: LOGIN }],
    [S.noteStep('n'), { pageUrl: LOGIN }]);
  const before = JSON.stringify(s);
  const cases = [[1, false], [2, true], [3, true], [99, true]];
  for (const [id, on] of cases) assert.equal(JSON.stringify(Session.markSecret(s, id, on)), before, id + ' ' + on);
});

test('a secret is renamed in every step and field; a name in use joins the two; names keep the naming rule', () => {
  let s = record(Session.record(Session.emptySession()),
    typed(LOGIN, '#pw', pwInfo, '', 'PASSWORD'),
    typed(SIGNUP, '#pw', pwInfo, '', 'PASSWORD', true),
    typed(LOGIN, '#pw', pwInfo, '', 'PASSWORD'));
  const cases = [
    ['PASSWORD', 'shop login', ['{{secret:SHOP_LOGIN}}', '{{secret:PASSWORD_2}}\uE007', '{{secret:SHOP_LOGIN}}']],
    ['PASSWORD_2', 'SHOP_LOGIN', ['{{secret:SHOP_LOGIN}}', '{{secret:SHOP_LOGIN}}\uE007', '{{secret:SHOP_LOGIN}}']],
    ['SHOP_LOGIN', ' a - b ', ['{{secret:A___B}}', '{{secret:A___B}}\uE007', '{{secret:A___B}}']],
    ['A___B', '  ', ['{{secret:A___B}}', '{{secret:A___B}}\uE007', '{{secret:A___B}}']],
    ['NOT_THERE', 'X', ['{{secret:A___B}}', '{{secret:A___B}}\uE007', '{{secret:A___B}}']],
  ];
  for (const [from, to, want] of cases) {
    s = Session.renameSecret(s, from, to);
    assert.deepEqual(values(s), want, from + ' -> ' + to);
  }
  assert.deepEqual(Object.values(s.secretFields), ['A___B', 'A___B']);
  // Later input into a renamed field uses the new name.
  s = record(s, typed(SIGNUP, '#pw', pwInfo, '', 'PASSWORD'));
  assert.equal(values(s)[3], '{{secret:A___B}}');
});

test('a new plan forgets the steps but keeps the fields marked secret', () => {
  let s = record(Session.record(Session.emptySession()), typed(LOGIN, '#token', tokenInfo, 'tok'));
  s = Session.clear(Session.markSecret(s, 1, true));
  assert.deepEqual(s.entries, []);
  s = record(Session.record(s), typed(LOGIN, '#token', tokenInfo, 'tok-again'));
  assert.deepEqual(values(s), ['{{secret:API_TOKEN}}']);
});

test('a field kept secret before any input records its placeholder from its first step', () => {
  const pinInfo = { tag: 'input', type: 'text', labelText: 'Security PIN' };
  let s = Session.record(Session.emptySession());
  const cases = [
    // What the page asks for, and the secret fields after it.
    [fieldOf(LOGIN, '#pin', pinInfo), { [LOGIN + ' #pin']: 'SECURITY_PIN' }],
    [fieldOf(LOGIN, '#pin', pinInfo), { [LOGIN + ' #pin']: 'SECURITY_PIN' }],
    [fieldOf(SIGNUP, '#pin', pinInfo), { [LOGIN + ' #pin']: 'SECURITY_PIN', [SIGNUP + ' #pin']: 'SECURITY_PIN_2' }],
    [{ key: '' }, { [LOGIN + ' #pin']: 'SECURITY_PIN', [SIGNUP + ' #pin']: 'SECURITY_PIN_2' }],
    [null, { [LOGIN + ' #pin']: 'SECURITY_PIN', [SIGNUP + ' #pin']: 'SECURITY_PIN_2' }],
  ];
  for (const [field, want] of cases) {
    s = Session.markField(s, field);
    assert.deepEqual(s.secretFields, want, JSON.stringify(field));
  }
  s = record(s, typed(LOGIN, '#pin', pinInfo, '', 'SECURITY_PIN'), typed(SIGNUP, '#pin', pinInfo, '4711'));
  assert.deepEqual(values(s), ['{{secret:SECURITY_PIN}}', '{{secret:SECURITY_PIN_2}}']);
});

// The recorded tabs: the first step's tab is the plan's first; a step from another tab than the last
// step's comes after a switch_tab step, "main" back in the first tab and "new" in any other.
test('a step from another tab comes after a switch_tab step into it', () => {
  let s = Session.record(Session.emptySession());
  const visits = [7, 7, 9, 9, 7, 11, 7];
  const added = [];
  for (let i = 0; i < visits.length; i++) {
    const r = Session.addStep(s, step(i + 1), { tabId: visits[i], pageUrl: 'https://a.example/' + i });
    added.push(r.added.map((e) => e.id));
    assert.equal(r.added[r.added.length - 1], r.entry);
    s = r.state;
  }
  const shown = s.entries.map((e) => (e.step.action === 'switch_tab' ? 'switch ' + e.step.value : e.step.description));
  assert.deepEqual(shown, ['step 1', 'step 2', 'switch new', 'step 3', 'step 4', 'switch main', 'step 5',
    'switch new', 'step 6', 'switch main', 'step 7']);
  assert.deepEqual(added, [[1], [2], [3, 4], [5], [6, 7], [8, 9], [10, 11]]);
  assert.equal(s.entries[2].pageUrl, 'https://a.example/2');
  // Steps without a tab (as before) change nothing; a new plan starts with no tab known.
  assert.deepEqual(Session.addStep(s, step(8)).added.map((e) => e.step.action), ['note']);
  s = Session.addStep(Session.record(Session.clear(s)), step(9), { tabId: 11 }).state;
  assert.deepEqual(s.entries.map((e) => e.step.action), ['note']);
  assert.equal(s.mainTab, 11);
});
