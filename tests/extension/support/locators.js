// What the recorder keeps beside each selector for healing, checked and taken off recorded steps so
// that tests can compare the rest with the steps they expect.
'use strict';
const assert = require('node:assert/strict');

const FINGERPRINT_KEYS = ['tag', 'type', 'role', 'name', 'text', 'attributes', 'place'];

// The steps without `alternatives` and `fingerprint`, after checking that every step with a selector
// has both, last, in their shape, and that a step without one has neither.
function stripLocators(steps) {
  return steps.map((step, i) => {
    const { alternatives, fingerprint, ...rest } = step;
    const where = 'step ' + (i + 1) + ' ' + JSON.stringify(step);
    if (!rest.selector) {
      assert.equal(alternatives, undefined, where);
      assert.equal(fingerprint, undefined, where);
      return rest;
    }
    assert.deepEqual(Object.keys(step).slice(-2), ['alternatives', 'fingerprint'], where);
    assert.ok(Array.isArray(alternatives), where);
    for (const a of alternatives) {
      assert.ok(['id', 'data-testid', 'name', 'role', 'text', 'css'].includes(a.by), where);
      assert.notEqual(a.selector, rest.selector, where);
    }
    assert.deepEqual(Object.keys(fingerprint), FINGERPRINT_KEYS, where);
    assert.ok(fingerprint.tag, where);
    assert.ok(Array.from(fingerprint.text).length <= 100, where);
    return rest;
  });
}

module.exports = { stripLocators };
