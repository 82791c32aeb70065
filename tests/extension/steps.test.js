'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const S = require('../../extension/lib/steps.js');

const button = { tag: 'button', text: 'Add to cart' };
const email = { tag: 'input', type: 'email', labelText: 'Email', name: 'email' };
const password = { tag: 'input', type: 'password', labelText: 'Password' };
const size = { tag: 'select', labelText: 'Size', name: 'size' };

test('step builders write the replay vocabulary with readable descriptions', () => {
  const cases = [
    [S.navigateStep('http://127.0.0.1:5000/app/'),
      { action: 'navigate', url: 'http://127.0.0.1:5000/app/', description: 'Open http://127.0.0.1:5000/app/' }],
    [S.clickStep('#add', button),
      { action: 'click', selector: '#add', description: "Click the 'Add to cart' button" }],
    [S.clickStep('a[href="/app/form"]', { tag: 'a', href: '/app/form', text: 'Order form' }),
      { action: 'click', selector: 'a[href="/app/form"]', description: "Click the 'Order form' link" }],
    [S.clickStep('#remember', { tag: 'input', type: 'checkbox', labelText: 'Remember me' }),
      { action: 'click', selector: '#remember', description: "Click the 'Remember me' checkbox" }],
    [S.clickStep('#go', { tag: 'input', type: 'submit', value: 'Place order' }),
      { action: 'click', selector: '#go', description: "Click the 'Place order' button" }],
    [S.clickStep('#logo', { tag: 'a', href: '/', alt: 'Sample Shop' }),
      { action: 'click', selector: '#logo', description: "Click the 'Sample Shop' link" }],
    [S.clickStep('div > span', { tag: 'span' }),
      { action: 'click', selector: 'div > span', description: 'Click the <span> element' }],
    [S.clickStep('#x', { tag: 'div', id: 'x', role: 'button' }),
      { action: 'click', selector: '#x', description: "Click the button '#x'" }],
    [S.typeStep('#email', email, 'ada@example.com', false),
      { action: 'type', selector: '#email', value: 'ada@example.com', description: "Type into the 'Email' field" }],
    [S.typeStep('#q', { tag: 'input', type: 'search', placeholder: 'Search products' }, 'beans', true),
      { action: 'type', selector: '#q', value: 'beans\uE007', description: "Type into the 'Search products' field and press Enter" }],
    // A password is never taken: its step holds the placeholder of a secret named after the field.
    [S.typeStep('#pw', password, 's3cret', false),
      { action: 'type', selector: '#pw', value: '{{secret:PASSWORD}}', description: "Type the password into the 'Password' field" }],
    [S.typeStep('#pw', password, '', true, 'LOGIN_PASSWORD'),
      { action: 'type', selector: '#pw', value: '{{secret:LOGIN_PASSWORD}}\uE007', description: "Type the password into the 'Password' field and press Enter" }],
    [S.typeStep('#token', { tag: 'input', type: 'text', labelText: 'API token' }, '', false, 'API_TOKEN'),
      { action: 'type', selector: '#token', value: '{{secret:API_TOKEN}}', description: "Type the secret into the 'API token' field" }],
    [S.selectStep('#size', size, '', '', 'SIZE'),
      { action: 'select', selector: '#size', value: '{{secret:SIZE}}', description: "Select the secret option in the 'Size' list" }],
    [S.typeStep('#notes', { tag: 'textarea', ariaLabel: 'Delivery notes' }, 'Ring twice', false),
      { action: 'type', selector: '#notes', value: 'Ring twice', description: "Type into the 'Delivery notes' field" }],
    [S.selectStep('#size', size, 'large', 'Large'),
      { action: 'select', selector: '#size', value: 'large', description: "Select 'Large' in the 'Size' list" }],
    [S.optionClickStep('#size > option:nth-of-type(3)', size, 'Large'),
      { action: 'click', selector: '#size > option:nth-of-type(3)', description: "Select 'Large' in the 'Size' list" }],
    [S.assertVisibleStep('#submit', { tag: 'button', text: 'Place order' }),
      { action: 'assert', selector: '#submit', check: 'visible', description: "Check that the 'Place order' button is visible" }],
    [S.assertTextStep('#confirmation', { tag: 'p', id: 'confirmation', text: 'Thank you!' }, '  Thank you!\n'),
      { action: 'assert', selector: '#confirmation', check: 'text', value: 'Thank you!', description: "Check that the paragraph '#confirmation' reads 'Thank you!'" }],
    [S.assertTextStep('h1', { tag: 'h1', text: 'Sample Shop' }, 'Sample Shop'),
      { action: 'assert', selector: 'h1', check: 'text', value: 'Sample Shop', description: "Check that the heading reads 'Sample Shop'" }],
    [S.waitStep('#late', { tag: 'p', id: 'late', text: 'Two bags' }),
      { action: 'wait', selector: '#late', description: "Wait for the 'Two bags' paragraph" }],
    [S.noteStep('  Checks the   order flow '),
      { action: 'note', description: 'Checks the order flow' }],
    [S.screenshotStep('#name', { tag: 'input', type: 'text', labelText: 'Name' }, 'What name is on the card?'),
      { action: 'screenshot_llm', selector: '#name', prompt: 'What name is on the card?', description: "Ask the LLM 'What name is on the card?' about the screen and type the answer into the 'Name' field" }],
    [S.screenshotStep('', null, 'Is the order confirmed?'),
      { action: 'screenshot_llm', selector: '', prompt: 'Is the order confirmed?', description: "Ask the LLM 'Is the order confirmed?' about the screen" }],
    [S.uploadStep('#stock-file', { tag: 'input', type: 'file', labelText: 'Stock file' }, 'stock.csv'),
      { action: 'upload', selector: '#stock-file', value: 'stock.csv', description: "Choose the file 'stock.csv' in the 'Stock file' file field" }],
    [S.uploadStep('#f', { tag: 'input', type: 'file', id: 'f' }, 'r\u00e9sum\u00e9.pdf'),
      { action: 'upload', selector: '#f', value: 'r\u00e9sum\u00e9.pdf', description: "Choose the file 'r\u00e9sum\u00e9.pdf' in the file field '#f'" }],
    [S.switchTabStep('new'), { action: 'switch_tab', value: 'new', description: 'Go to the tab the page opened' }],
    [S.switchTabStep('main'), { action: 'switch_tab', value: 'main', description: 'Go back to the first tab' }],
  ];
  for (const [got, want] of cases) {
    assert.deepEqual(got, want);
    // Key order is the order the plan file keeps: action first, description last.
    assert.deepEqual(Object.keys(got), Object.keys(want));
  }
});

test('steps carry only keys the replay engine reads', () => {
  const engineKeys = new Set(['action', 'selector', 'url', 'value', 'check', 'prompt', 'description']);
  const engineActions = new Set(['navigate', 'click', 'type', 'select', 'wait', 'assert', 'screenshot_llm', 'note',
    'switch_tab', 'upload']);
  const steps = [
    S.navigateStep('https://a.example/'), S.clickStep('#a', button), S.typeStep('#e', email, 'x', true),
    S.selectStep('#s', size, 'v', 'V'), S.optionClickStep('#s > option', size, 'V'), S.assertVisibleStep('#a', button),
    S.assertTextStep('#a', button, 't'), S.waitStep('#a', button), S.noteStep('n'), S.screenshotStep('#e', email, 'q'),
    S.uploadStep('#f', { tag: 'input', type: 'file' }, 'a.csv'), S.switchTabStep('new'), S.switchTabStep('main'),
  ];
  for (const step of steps) {
    assert.ok(engineActions.has(step.action), step.action);
    for (const k of Object.keys(step)) assert.ok(engineKeys.has(k), step.action + ' has ' + k);
    for (const v of Object.values(step)) assert.equal(typeof v, 'string');
  }
});

test('long names are cut by characters, never inside one', () => {
  const emoji = '\u{1F600}'.repeat(60);
  const step = S.clickStep('#e', { tag: 'button', text: emoji });
  const name = /'(.*)'/u.exec(step.description)[1];
  assert.equal(Array.from(name).length, 50);
  assert.ok(name.endsWith('\u2026'));
  assert.ok(!/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(name), 'no lone high surrogate');
});

test('element names come from labels before text, and fields never from their text', () => {
  const cases = [
    [{ tag: 'button', ariaLabel: 'Close dialog', text: 'X' }, 'Close dialog'],
    [{ tag: 'button', labelText: 'Labelled', text: 'Inner' }, 'Labelled'],
    [{ tag: 'input', type: 'text', placeholder: 'Your name', name: 'n' }, 'Your name'],
    [{ tag: 'input', type: 'text', name: 'customer_name' }, 'customer_name'],
    [{ tag: 'input', type: 'text', text: 'should not be used' }, ''],
    [{ tag: 'a', href: '/x', text: '  Many \n  spaces  ' }, 'Many spaces'],
    [{ tag: 'img', alt: 'Logo' }, 'Logo'],
  ];
  for (const [info, want] of cases) assert.equal(S.elementName(info, true), want, JSON.stringify(info));
});

test('only address-bar loads of the top frame become navigate steps', () => {
  const nav = (over) => Object.assign({ frameId: 0, url: 'http://127.0.0.1:8000/app/', transitionType: 'typed', transitionQualifiers: [] }, over);
  const cases = [
    [nav({}), true],
    [nav({ transitionType: 'generated' }), true],
    [nav({ transitionType: 'auto_bookmark' }), true],
    [nav({ transitionType: 'link', transitionQualifiers: ['forward_back'] }), true],
    [nav({ transitionType: 'link', transitionQualifiers: ['from_address_bar'] }), true],
    [nav({ transitionType: 'link' }), false],
    [nav({ transitionType: 'form_submit' }), false],
    [nav({ transitionType: 'reload' }), false],
    [nav({ transitionType: 'start_page' }), false],
    [nav({ frameId: 3 }), false],
    [nav({ url: 'chrome://newtab/' }), false],
    [nav({ url: 'about:blank' }), false],
    [nav({ url: 'https://shop.example/' }), true],
  ];
  for (const [details, want] of cases) assert.equal(S.isRecordableNavigation(details), want, JSON.stringify(details));
});

test('the save body: panel steps, trimmed name, project only when given, origin of the first address', () => {
  const entries = [
    { id: 1, step: S.clickStep('#a', button), pageUrl: 'https://first.example/page' },
    { id: 2, step: S.navigateStep('https://shop.example:8443/app/?q=1'), pageUrl: 'https://shop.example:8443/app/?q=1' },
    { id: 3, step: S.navigateStep('https://other.example/'), pageUrl: 'https://other.example/' },
  ];
  assert.deepEqual(S.saveBody(entries, '  Checkout ', ' p-1 '), {
    name: 'Checkout',
    steps: entries.map((e) => e.step),
    project_id: 'p-1',
    base_url: 'https://shop.example:8443',
  });
  assert.deepEqual(Object.keys(S.saveBody(entries, '', '')), ['steps', 'base_url']);
  assert.equal(S.saveBody(entries.slice(0, 1), 'x', '').base_url, 'https://first.example');
  assert.equal(S.saveBody([], 'x', '').base_url, null);
  assert.equal(S.saveBody([{ step: S.noteStep('n'), pageUrl: 'chrome-extension://abc/panel.html' }], 'x', '').base_url, null);
});

// Extension messages and storage hand steps on with sorted keys; what leaves for the server reads in plan order.
test('steps leave in plan order, whatever order their keys arrived in', () => {
  const sorted = (o) => Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]]));
  const step = sorted({
    action: 'click', selector: '#a', description: "Click the 'A' button", extra: 1,
    alternatives: [sorted({ by: 'role', role: 'button', name: 'A' }), sorted({ by: 'css', selector: 'form > button' })],
    fingerprint: sorted({ tag: 'button', type: 'submit', role: 'button', name: 'A', text: 'A', attributes: { id: 'a' } }),
  });
  assert.deepEqual(Object.keys(step), ['action', 'alternatives', 'description', 'extra', 'fingerprint', 'selector']);
  const out = S.planOrder(step);
  assert.deepEqual(Object.keys(out), ['action', 'selector', 'description', 'alternatives', 'fingerprint', 'extra']);
  assert.deepEqual(out.alternatives.map(Object.keys), [['by', 'role', 'name'], ['by', 'selector']]);
  assert.deepEqual(Object.keys(out.fingerprint), ['tag', 'type', 'role', 'name', 'text', 'attributes']);
  assert.deepEqual(out, step);
  assert.deepEqual(Object.keys(S.planOrder(sorted(S.typeStep('#e', email, 'x', false)))), ['action', 'selector', 'value', 'description']);
  assert.deepEqual(Object.keys(S.saveBody([{ step: sorted(S.navigateStep('https://a.example/')) }], 'x', '').steps[0]),
    ['action', 'url', 'description']);
});

// A step in a frame names its frames before its selector, in the file and in the panel.
test('frames come before the selector; an upload step tells where its file goes', () => {
  const sorted = (o) => Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]]));
  const inFrame = sorted({ action: 'click', selector: 'cvc-field >>> #cvc', frame: ['#card-frame', '#inner'], description: 'd' });
  assert.deepEqual(Object.keys(S.planOrder(inFrame)), ['action', 'frame', 'selector', 'description']);
  assert.equal(S.displayTarget(inFrame), '#card-frame \u203a #inner \u203a cvc-field >>> #cvc');
  assert.equal(S.displayTarget({ action: 'click', selector: '#a' }), '#a');
  assert.equal(S.displayTarget(S.switchTabStep('new')), '');
  const upload = S.uploadStep('#stock-file', { tag: 'input', type: 'file' }, 'stock.csv');
  assert.equal(S.uploadNote(upload), 'For replays, put stock.csv in plans/files/ (the files folder beside the plan).');
  assert.equal(S.uploadNote(S.clickStep('#a', button)), '');
});

test('the panel shows a secret as its placeholder, never a password, and Enter as a symbol', () => {
  const typed = { step: S.typeStep('#q', email, 'beans', true), sensitive: false };
  const secret = { step: S.typeStep('#pw', password, 'hunter2', true), sensitive: true };
  // A sensitive step from before placeholders (a stored session) still holds its value: dots only.
  const older = { step: { action: 'type', selector: '#pw', value: 'hunter2' }, sensitive: true };
  assert.equal(S.displayValue(typed), 'beans \u23CE');
  assert.equal(S.displayValue(secret), '{{secret:PASSWORD}} \u23CE');
  assert.equal(S.displayValue(older), '\u2022\u2022\u2022\u2022\u2022\u2022');
  assert.equal(S.displayValue({ step: S.clickStep('#a', button) }), '');
  assert.equal(S.displayTarget(S.navigateStep('https://a.example/')), 'https://a.example/');
  assert.equal(S.displayTarget(S.clickStep('#a', button)), '#a');
});

// Replay checks that the element still contains this value, so it is the whole text seen, not the
// shortened form the description shows.
test('an asserted text is recorded whole as the expected value, white space collapsed and case kept', () => {
  const seen = '  Order CONFIRMED:\n\t3 items\u00a0\u00a0for Ada Lovelace, delivered to 12 Analytical Engine Lane, London, on Tuesday morning  ';
  const step = S.assertTextStep('#summary', { tag: 'p', id: 'summary', text: seen }, seen);
  const whole = 'Order CONFIRMED: 3 items for Ada Lovelace, delivered to 12 Analytical Engine Lane, London, on Tuesday morning';
  assert.equal(step.value, whole);
  assert.ok(Array.from(whole).length > 80);
  assert.match(step.description, /^Check that the paragraph '#summary' reads 'Order CONFIRMED: 3 items/);
  assert.ok(step.description.endsWith("\u2026'"), step.description);
  assert.ok(!step.description.includes('Tuesday'), step.description);
});

test('a secret is named after the field\'s label, else its name, else its id, in A-Z, 0-9 and _', () => {
  const cases = [
    [{ tag: 'input', type: 'password', labelText: 'Login password' }, 'LOGIN_PASSWORD'],
    [{ tag: 'input', type: 'password', ariaLabel: 'PIN code', labelText: 'ignored', name: 'pin' }, 'PIN_CODE'],
    [{ tag: 'input', type: 'password', labelText: '  Password:  ', name: 'pw' }, 'PASSWORD_'],
    [{ tag: 'input', type: 'password', name: 'user[pass-word]', id: 'pw' }, 'USER_PASS_WORD_'],
    [{ tag: 'input', type: 'password', id: 'pw2' }, 'PW2'],
    [{ tag: 'input', type: 'password', placeholder: 'Not a label' }, 'PASSWORD'],
    [{ tag: 'input', type: 'text', placeholder: 'Not a label' }, 'SECRET'],
    [{ tag: 'select', labelText: 'Security question' }, 'SECURITY_QUESTION'],
    // Each character outside A-Z, 0-9 and _ is one _, whatever script or plane it is from.
    [{ tag: 'input', type: 'password', labelText: 'Mot de passe \u00e9t\u00e9 \u{1F511}' }, 'MOT_DE_PASSE__T___'],
    [{ tag: 'input', type: 'password', labelText: 'stra\u00dfe_1' }, 'STRASSE_1'],
  ];
  for (const [info, want] of cases) assert.equal(S.secretNameOf(info), want, JSON.stringify(info));
  assert.equal(S.secretNameFrom('  '), '');
  assert.equal(S.secretNameFrom('api key'), 'API_KEY');
});

test('the secrets a plan needs are read from its placeholders, each once, in order of first use', () => {
  const cases = [
    [[], []],
    [[S.navigateStep('https://a.example/'), S.typeStep('#e', email, '{{secret:x}}', false)], []],
    [[S.typeStep('#pw', password, '', true, 'B'), S.typeStep('#t', email, '', false, 'A'), S.typeStep('#pw', password, '', false, 'B')],
      ['B', 'A']],
    [[{ action: 'type', value: '{{secret:ONE}} and {{secret:TWO}}' }, { action: 'note', description: '{{secret:NOT_A_VALUE}}' }],
      ['ONE', 'TWO']],
    [[{ action: 'type', value: '{{secret:}}' }, { action: 'type', value: '{{ secret:A }}' }, { action: 'type', value: 5 }], []],
  ];
  for (const [steps, want] of cases) assert.deepEqual(S.secretsOf(steps), want, JSON.stringify(steps));
});

test('a field is its page without query or fragment, and its selector', () => {
  const cases = [
    ['https://a.example/login?next=/x#top', '#pw', 'https://a.example/login #pw'],
    ['https://a.example/login', '#pw', 'https://a.example/login #pw'],
    ['https://a.example:8443/login', '#pw', 'https://a.example:8443/login #pw'],
    ['not an address', 'input[name="pw"]', 'not an address input[name="pw"]'],
  ];
  for (const [page, selector, want] of cases) assert.equal(S.fieldKey(page, selector), want);
  assert.notEqual(S.fieldKey('https://a.example/login', '#pw'), S.fieldKey('https://a.example/signup', '#pw'));
});
