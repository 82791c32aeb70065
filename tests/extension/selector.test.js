'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { buildSelector, cssEscape, cssString, isStableToken, alternativesOf } = require('../../extension/lib/selector.js');
const { h, documentWith, byMark, parseSelector, shadowRootOf } = require('./support/fake_dom.js');

// Each case: a page, the element (marked 'x') and the selector the recorder should choose for it.
const CASES = [
  {
    name: 'a stable id wins over everything else',
    page: () => [h('form', {}, h('input', { id: 'email', name: 'email', 'data-testid': 'mail', __mark: 'x' }))],
    want: '#email',
  },
  {
    name: 'a generated id is passed over for the test attribute',
    page: () => [h('button', { id: 'ember1234', 'data-testid': 'save', __mark: 'x' })],
    want: '[data-testid="save"]',
  },
  {
    name: 'data-test is a test attribute too',
    page: () => [h('button', { 'data-test': 'checkout', class: 'btn', __mark: 'x' }), h('button', { class: 'btn' })],
    want: '[data-test="checkout"]',
  },
  {
    name: 'a test attribute shared by rows is anchored at the row',
    page: () => [h('ul', {},
      h('li', { id: 'row-a' }, h('button', { 'data-testid': 'delete' })),
      h('li', { id: 'row-b' }, h('button', { 'data-testid': 'delete', __mark: 'x' })))],
    want: '#row-b button',
  },
  {
    name: 'the name of a field',
    page: () => [h('form', {}, h('input', { name: 'q', type: 'search', __mark: 'x' }), h('input', { name: 'page' }))],
    want: 'input[name="q"]',
  },
  {
    name: 'radio buttons of a group are told apart by value',
    page: () => [h('form', {},
      h('input', { type: 'radio', name: 'size', value: 'small' }),
      h('input', { type: 'radio', name: 'size', value: 'large', __mark: 'x' }))],
    want: 'input[name="size"][value="large"]',
  },
  {
    name: 'aria-label with quotes and a backslash',
    page: () => [h('button', { 'aria-label': 'Say "hi" \\ bye', __mark: 'x' }), h('button', { 'aria-label': 'Other' })],
    want: 'button[aria-label="Say \\"hi\\" \\\\ bye"]',
  },
  {
    name: 'an id that starts with a digit is escaped',
    page: () => [h('div', { id: '1st', __mark: 'x' }), h('div', { id: 'second' })],
    want: '#\\31 st',
  },
  {
    name: 'an id with a colon is escaped',
    page: () => [h('input', { id: 'user:name', __mark: 'x' })],
    want: '#user\\:name',
  },
  {
    name: 'a link by its address',
    page: () => [h('nav', {}, h('a', { href: '/app/form', __mark: 'x' }), h('a', { href: '/app/delayed' }))],
    want: 'a[href="/app/form"]',
  },
  {
    name: 'a class that names the element',
    page: () => [h('div', {}, h('button', { class: 'active checkout-button', __mark: 'x' }), h('button', { class: 'active' }))],
    want: 'button.checkout-button',
  },
  {
    name: 'a list item by its position in the list its class names',
    page: () => [h('ul', { class: 'products' }, h('li', {}), h('li', { __mark: 'x' }), h('li', {}))],
    want: 'ul.products li:nth-of-type(2)',
  },
  {
    name: 'a bare element scoped by the nearest ancestor with an id',
    page: () => [
      h('section', { id: 'cart' }, h('div', {}, h('span', {}), h('span', { __mark: 'x' }))),
      h('section', { id: 'wishlist' }, h('div', {}, h('span', {}), h('span', {}))),
    ],
    want: '#cart span:nth-of-type(2)',
  },
  {
    name: 'a generated id on the element leaves a path scoped by its parent',
    page: () => [h('main', { id: 'main' }, h('button', { id: 'react-select-3-input', __mark: 'x' })), h('button', {})],
    want: '#main button',
  },
  {
    // Unique today, but a page that grows another label (or has a hidden one elsewhere) would find that.
    name: 'a tag unique in the page is still scoped by the nearest id',
    page: () => [h('section', { id: 'main' }, h('input', { id: 'toggle-all' }),
      h('ul', { id: 'items' }, h('li', {}, h('div', { class: 'view' }, h('input', { class: 'toggle' }), h('label', { __mark: 'x' }, 'Walk the dog')))))],
    want: '#items label',
  },
  {
    name: 'the first of several rows: the position of the row, not of the element in it',
    page: () => [h('ul', { id: 'items' },
      h('li', {}, h('div', { class: 'view' }, h('label', { __mark: 'x' }, 'Walk the dog'))),
      h('li', {}, h('div', { class: 'view' }, h('label', {}, 'Feed the cat'))))],
    want: '#items li:first-of-type label',
  },
  {
    name: 'without ids, a class that only the list has scopes the path',
    page: () => [h('section', { class: 'todoapp' }, h('ul', { class: 'todo-list' },
      h('li', {}, h('label', {}, 'Walk the dog')),
      h('li', {}, h('label', { __mark: 'x' }, 'Feed the cat'))))],
    want: 'ul.todo-list li:nth-of-type(2) label',
  },
  {
    name: 'a landmark the page has once scopes the path',
    page: () => [h('main', {}, h('p', {}, 'Welcome')), h('footer', {}, h('p', { __mark: 'x' }, '1 item left'))],
    want: 'footer p',
  },
  {
    // "#app label" would find a label that a later release puts elsewhere in the app.
    name: 'the nearest scope is taken: a class of the list before an id of the whole app',
    page: () => [h('div', { id: 'app' }, h('ul', { class: 'todo-list' }, h('li', {}, h('label', { __mark: 'x' }))))],
    want: 'ul.todo-list label',
  },
  {
    name: 'a class of a row scopes nothing: the row is unique only while the list has one',
    page: () => [h('ul', { class: 'todo-list' }, h('li', {}, h('div', { class: 'view' }, h('label', { __mark: 'x' }))))],
    want: 'ul.todo-list label',
  },
  {
    name: 'an id and a class of the same ancestor: the id',
    page: () => [h('ul', { id: 'items', class: 'todo-list' }, h('li', {}, h('label', { __mark: 'x' })))],
    want: '#items label',
  },
  {
    name: 'with nothing to anchor, the path climbs until it is unique',
    page: () => [h('div', {}, h('div', {}, h('p', { __mark: 'x' }))), h('div', {}, h('div', {}, h('p', {})))],
    want: 'div:nth-of-type(1) > div > p',
  },
];

for (const c of CASES) {
  test('selector: ' + c.name, () => {
    const doc = documentWith(...c.page());
    const el = byMark(doc, 'x');
    const got = buildSelector(el, doc);
    assert.equal(got, c.want);
    // The selector is valid CSS and finds only that element.
    assert.deepEqual(doc.querySelectorAll(got), [el]);
  });
}

test('selector: every element of a page with repeats gets a selector that finds only it', () => {
  const row = (n) => h('tr', { class: 'row' },
    h('td', {}, 'Item ' + n),
    h('td', {}, h('button', { class: 'btn', 'data-testid': 'remove' }), h('button', { class: 'btn' })));
  const doc = documentWith(
    h('header', { id: 'top' }, h('a', { href: '/' }), h('a', { href: '/' }), h('input', { name: 'q' })),
    h('table', { id: 'orders' }, h('tbody', {}, row(1), row(2), row(3))),
    h('table', {}, h('tbody', {}, row(4))),
    h('form', {}, h('input', { type: 'radio', name: 'r', value: 'a' }), h('input', { type: 'radio', name: 'r', value: 'a' })),
  );
  const all = [...doc.documentElement.descendants()];
  assert.ok(all.length > 30);
  for (const el of all) {
    const sel = buildSelector(el, doc);
    assert.deepEqual(doc.querySelectorAll(sel), [el], sel + ' for ' + el);
  }
});

test('cssEscape follows the CSSOM rules', () => {
  const cases = [
    ['plain', 'plain'],
    ['a b', 'a\\ b'],
    ['1a', '\\31 a'],
    ['-1a', '-\\31 a'],
    ['-', '\\-'],
    ['a.b#c', 'a\\.b\\#c'],
    ['caf\u00e9', 'caf\u00e9'],
    ['x\u0001', 'x\\1 '],
  ];
  for (const [input, want] of cases) assert.equal(cssEscape(input), want, input);
});

test('cssString quotes any text so that the fake DOM reads it back', () => {
  for (const text of ['plain', 'with "quotes"', 'back\\slash', 'line\nbreak']) {
    const [part] = parseSelector('[title=' + cssString(text) + ']');
    const el = h('div', { title: text });
    assert.ok(part.compound.conds[0](el), text);
  }
});

test('generated-looking ids are not stable', () => {
  const cases = [
    ['email', true], ['nav-form', true], ['submit_button', true],
    ['ember1234', false], [':r1:', false], ['react-select-3-input', false], ['radix-:R1:', false],
    ['a1b2c3d4-e5f6-7890', false], ['item-20240101', false], ['', false], ['has space', false],
  ];
  for (const [id, want] of cases) assert.equal(isStableToken(id), want, id);
});

// Inside a shadow root a selector is searched in the root: it is unique there, with no <html> above it,
// and positions count among the root's own children.
test('selector: inside a shadow root, unique in the root and short', () => {
  const host = h('stock-counter', {});
  const doc = documentWith(h('main', {}, host), h('button', { id: 'add' }));
  const root = shadowRootOf(host,
    h('p', { class: 'line' }, h('span', { class: 'count', __mark: 'count' })),
    h('button', { __mark: 'first' }, 'Add'),
    h('button', { id: 'add', __mark: 'add' }, 'Add one'));
  const inRoot = (mark) => [...root.children, ...root.children.flatMap((c) => [...c.descendants()])]
    .find((el) => el.attributes.get('__mark') === mark);
  const cases = [['first', 'button:nth-of-type(1)'], ['add', '#add'], ['count', 'span.count']];
  for (const [mark, want] of cases) {
    const el = inRoot(mark);
    const got = buildSelector(el, root);
    assert.equal(got, want, mark);
    assert.deepEqual(root.querySelectorAll(got), [el], mark);
  }
  // The document's own #add is another element; the root's is found only in the root.
  assert.equal(doc.querySelectorAll('#add').length, 1);
  assert.notEqual(doc.querySelectorAll('#add')[0], inRoot('add'));
  const alternatives = alternativesOf(inRoot('first'), root, 'button:nth-of-type(1)');
  assert.deepEqual(alternatives, [{ by: 'role', role: 'button', name: 'Add' }, { by: 'text', tag: 'button', text: 'Add' }]);
});
