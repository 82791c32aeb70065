'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { buildSelector, alternativesOf, fingerprintOf, roleOf, placeOf } = require('../../extension/lib/selector.js');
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
      attributes: { id: 'place', 'data-testid': 'place-order' }, place: 'order' },
  },
  {
    name: 'two buttons with the same text keep neither role nor text, and a generated id is no attribute',
    page: () => [h('ul', {},
      h('li', { id: 'row-a' }, h('button', { id: 'ember123' }, 'Delete')),
      h('li', { id: 'row-b' }, h('button', { id: 'ember456', __mark: 'x' }, 'Delete')))],
    selector: '#row-b button',
    // The short path of today's alternatives, beside the scoped selector.
    alternatives: [{ by: 'css', selector: '#row-b > button' }],
    fingerprint: { tag: 'button', type: '', role: 'button', name: 'Delete', text: 'Delete', attributes: {}, place: 'row b' },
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
      attributes: { name: 'email', placeholder: 'Email' }, place: 'form' },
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
      attributes: { name: 'size', 'aria-label': 'Large' }, place: 'form' },
  },
  {
    name: 'a paragraph has no role name; its long text is cut to 100 characters',
    page: () => [h('div', { id: 'main' }, h('p', { __mark: 'x' }, 'x'.repeat(150)), h('p', {}, 'other'))],
    selector: '#main p:first-of-type',
    alternatives: [{ by: 'css', selector: 'p:nth-of-type(1)' }],
    fingerprint: { tag: 'p', type: '', role: 'paragraph', name: '', text: 'x'.repeat(100), attributes: {}, place: 'main' },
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
      attributes: { id: 'nav-form', href: '/app/form' }, place: 'navigation' },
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

test('places: the nearest labelled, identified or named container, in words', () => {
  const cases = [
    // The same to-do list written with a class and with an id reads the same.
    [h('ul', { class: 'todo-list' }, h('li', {}, h('div', { class: 'view' }, h('label', { __mark: 'x' })))), 'todo list'],
    [h('ul', { id: 'todo-list' }, h('li', {}, h('div', { class: 'view' }, h('label', { __mark: 'x' })))), 'todo list'],
    [h('section', { class: 'main' }, h('label', { __mark: 'x' }), h('ul', { class: 'todo-list' })), 'main'],
    [h('div', { id: 'todoList' }, h('span', { __mark: 'x' })), 'todo list'],
    [h('div', { 'data-testid': 'cart_summary' }, h('span', { __mark: 'x' })), 'cart summary'],
    [h('nav', { 'aria-label': 'Breadcrumb' }, h('a', { href: '/', __mark: 'x' })), 'Breadcrumb'],
    [h('footer', { class: 'footer is-sticky' }, h('span', { __mark: 'x' })), 'footer'],
    [h('footer', {}, h('span', {}, h('strong', { __mark: 'x' }))), 'footer'],
    // A state class names no place; the landmark's kind does.
    [h('aside', { class: 'active' }, h('p', { __mark: 'x' })), 'sidebar'],
    // Wrappers that are no container, generated ids and an element at the top say nothing.
    [h('div', { class: 'wrapper' }, h('div', { class: 'card' }, h('p', { __mark: 'x' }))), ''],
    [h('div', { id: 'ember1234' }, h('p', { __mark: 'x' })), ''],
    [h('p', { __mark: 'x' }), ''],
  ];
  for (const [page, want] of cases) {
    const doc = documentWith(page);
    assert.equal(placeOf(byMark(doc, 'x'), doc), want, JSON.stringify(want));
  }
});
