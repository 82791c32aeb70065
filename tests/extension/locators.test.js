'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { buildSelector, alternativesOf, fingerprintOf, roleOf } = require('../../extension/lib/selector.js');
const { h, documentWith, byMark } = require('./support/fake_dom.js');

// Each case: a page, the element (marked 'x'), the alternatives kept beside its selector and its fingerprint.
const CASES = [
  {
    name: 'a button with an id, a test attribute and its text',
    page: () => [h('form', { id: 'order' },
      h('button', { id: 'place', type: 'submit', 'data-testid': 'place-order', class: 'btn primary', __mark: 'x' }, 'Place order'),
      h('button', { type: 'button' }, 'Cancel'))],
    selector: '#place',
    alternatives: [
      { by: 'data-testid', selector: '[data-testid="place-order"]' },
      { by: 'role', role: 'button', name: 'Place order' },
      { by: 'text', tag: 'button', text: 'Place order' },
      { by: 'css', selector: 'button:nth-of-type(1)' },
    ],
    fingerprint: { tag: 'button', type: 'submit', role: 'button', name: 'Place order', text: 'Place order',
      attributes: { id: 'place', 'data-testid': 'place-order' } },
  },
  {
    name: 'two buttons with the same text keep neither role nor text, and a generated id is no attribute',
    page: () => [h('ul', {},
      h('li', { id: 'row-a' }, h('button', { id: 'ember123' }, 'Delete')),
      h('li', { id: 'row-b' }, h('button', { id: 'ember456', __mark: 'x' }, 'Delete')))],
    selector: '#row-b > button',
    alternatives: [],
    fingerprint: { tag: 'button', type: '', role: 'button', name: 'Delete', text: 'Delete', attributes: {} },
  },
  {
    name: 'a field by its name, named by its placeholder, has no text',
    page: () => [h('form', {}, h('input', { name: 'email', type: 'email', placeholder: 'Email', __mark: 'x' }),
      h('input', { name: 'q', type: 'search' }))],
    selector: 'input[name="email"]',
    alternatives: [
      { by: 'role', role: 'textbox', name: 'Email' },
      { by: 'css', selector: 'input:nth-of-type(1)' },
    ],
    fingerprint: { tag: 'input', type: 'email', role: 'textbox', name: 'Email', text: '',
      attributes: { name: 'email', placeholder: 'Email' } },
  },
  {
    name: 'a radio button of a group by name and value, named by aria-label',
    page: () => [h('form', {},
      h('input', { type: 'radio', name: 'size', value: 'small', 'aria-label': 'Small' }),
      h('input', { type: 'radio', name: 'size', value: 'large', 'aria-label': 'Large', __mark: 'x' }))],
    selector: 'input[name="size"][value="large"]',
    alternatives: [
      { by: 'role', role: 'radio', name: 'Large' },
      { by: 'css', selector: 'input:nth-of-type(2)' },
    ],
    fingerprint: { tag: 'input', type: 'radio', role: 'radio', name: 'Large', text: '',
      attributes: { name: 'size', 'aria-label': 'Large' } },
  },
  {
    name: 'a paragraph has no role name; its long text is cut to 100 characters',
    page: () => [h('div', { id: 'main' }, h('p', { __mark: 'x' }, 'x'.repeat(150)), h('p', {}, 'other'))],
    selector: 'p:nth-of-type(1)',
    alternatives: [],
    fingerprint: { tag: 'p', type: '', role: 'paragraph', name: '', text: 'x'.repeat(100), attributes: {} },
  },
  {
    name: 'a link with its address and text',
    page: () => [h('nav', {}, h('a', { id: 'nav-form', href: '/app/form', __mark: 'x' }, ' Order  form '), h('a', { href: '/' }, 'Home'))],
    selector: '#nav-form',
    alternatives: [
      { by: 'role', role: 'link', name: 'Order form' },
      { by: 'text', tag: 'a', text: 'Order form' },
      { by: 'css', selector: 'a:nth-of-type(1)' },
    ],
    fingerprint: { tag: 'a', type: '', role: 'link', name: 'Order form', text: 'Order form',
      attributes: { id: 'nav-form', href: '/app/form' } },
  },
];

for (const c of CASES) {
  test('locators: ' + c.name, () => {
    const doc = documentWith(...c.page());
    const el = byMark(doc, 'x');
    const selector = buildSelector(el, doc);
    assert.equal(selector, c.selector);
    const alternatives = alternativesOf(el, doc, selector);
    assert.deepEqual(alternatives, c.alternatives);
    // Every selector kept finds the element and nothing else.
    for (const a of alternatives) if (a.selector) assert.deepEqual(doc.querySelectorAll(a.selector), [el], a.selector);
    const fingerprint = fingerprintOf(el, doc);
    // The fake elements carry the __mark attribute of the test; it is no attribute of a real page.
    delete fingerprint.attributes.__mark;
    assert.deepEqual(fingerprint, c.fingerprint);
  });
}

test('roles: explicit first, then the element\'s own', () => {
  const cases = [
    [h('div', { role: 'button' }), 'button'],
    [h('a', {}), ''],
    [h('a', { href: '#' }), 'link'],
    [h('input', { type: 'submit' }), 'button'],
    [h('input', {}), 'textbox'],
    [h('input', { type: 'password' }), 'textbox'],
    [h('input', { type: 'search' }), 'searchbox'],
    [h('input', { type: 'hidden' }), ''],
    [h('select', {}), 'combobox'],
    [h('select', { multiple: '' }), 'listbox'],
    [h('h2', {}), 'heading'],
    [h('img', { alt: '' }), 'presentation'],
    [h('span', {}), ''],
  ];
  for (const [el, want] of cases) assert.equal(roleOf(el), want, String(el) + ' ' + JSON.stringify([...el.attributes]));
});
