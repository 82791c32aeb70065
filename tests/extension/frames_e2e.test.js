// A plan recorded in one go, in real Chromium through the real training server, on the pages of
// tests/frame_pages (the replay engine's own tests use them too): a card form in a frame of the site with
// a field in a shadow root and a frame inside it, a chat in a frame of another site, a counter two shadow
// roots deep, a stock file chosen in a file input and a receipt in a new tab. The saved plan names the
// frames, steps into the shadow roots, follows the tab and names the file; with the file put where the
// panel says, smoke-run replays every step.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const settings = require('./support/settings.js');
const { replayPlan, realServerMissing, startTrainingServer } = require('./support/processes.js');
const { KEYS } = require('./support/webdriver.js');
const { startRecording, browserMissing } = require('./support/recorder_browser.js');
const { testWorkspace } = require('./support/workspace.js');
const { stripLocators } = require('./support/locators.js');
const { listenOnLoopback } = require('./support/loopback.js');

const PAGES = path.join(settings.root, 'tests', 'frame_pages');
const page = (name) => fs.readFileSync(path.join(PAGES, name), 'utf8');

function serve(routes) {
  return listenOnLoopback(http.createServer((req, res) => {
    const body = routes[req.url];
    if (body === undefined) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(typeof body === 'function' ? body() : body);
  }));
}

// The shop on 127.0.0.1 and its chat on "localhost": another site to the browser.
async function startFrameSite() {
  const chat = await serve({ '/chat': page('chat.html') });
  const chatOrigin = 'http://localhost:' + chat.port;
  const shop = await serve({
    '/shop': () => page('shop.html').replace('CHAT_ORIGIN', chatOrigin),
    '/card': page('card.html'),
    '/receipt': page('receipt.html'),
  });
  return { shop, chat, close: async () => { await shop.close(); await chat.close(); } };
}

const ADD = "return document.querySelector('stock-panel').shadowRoot.querySelector('stock-counter').shadowRoot";
const CARD = ['#card-frame'];
const CHAT = ['#chat-frame'];
const COUNTER = '#panel >>> stock-counter >>> ';

function expectedSteps(shopUrl) {
  return [
    { action: 'navigate', url: shopUrl, description: 'Open ' + shopUrl },
    { action: 'type', frame: CARD, selector: '#card-number', value: '4242 4242', description: "Type into the 'Card number' field" },
    { action: 'type', frame: CARD, selector: '#card-form cvc-field >>> #cvc', value: '123', description: "Type into the 'Security code' field" },
    { action: 'click', frame: CARD, selector: '#pay', description: "Click the 'Pay' button" },
    { action: 'assert', frame: CARD, selector: '#paid', check: 'text', value: 'Paid with card 4242 4242 and code 123',
      description: "Check that the paragraph '#paid' reads 'Paid with card 4242 4242 and code 123'" },
    { action: 'click', frame: ['#card-frame', '#terms'], selector: '#terms-text', description: "Click the 'Card terms apply' paragraph" },
    { action: 'type', frame: CHAT, selector: '#message', value: 'Is it in stock?', description: "Type into the 'Message' field" },
    { action: 'click', frame: CHAT, selector: '#send', description: "Click the 'Send' button" },
    { action: 'click', selector: COUNTER + '#add', description: "Click the 'Add a box' button" },
    { action: 'assert', selector: COUNTER + 'span.count', check: 'text', value: '1', description: "Check that the text reads '1'" },
    { action: 'upload', selector: '#stock-file', value: 'stock.csv', description: "Choose the file 'stock.csv' in the 'Stock file' file field" },
    { action: 'click', selector: '#receipt-link', description: "Click the 'Open the receipt' link" },
    { action: 'switch_tab', value: 'new', description: 'Go to the tab the page opened' },
    { action: 'assert', selector: '#receipt-total', check: 'text', value: 'Total: 3 boxes',
      description: "Check that the paragraph '#receipt-total' reads 'Total: 3 boxes'" },
    { action: 'switch_tab', value: 'main', description: 'Go back to the first tab' },
    { action: 'click', selector: COUNTER + '#add', description: "Click the 'Add a box' button" },
  ];
}

test('frames, shadow roots, a new tab and a file input are recorded in one go and the plan replays',
  { skip: browserMissing({ 'smoke-run': settings.smokeRun }) || realServerMissing() || false }, async (t) => {
    const workspace = testWorkspace(t, 'recorder-frames-');
    const { plansDir, defer } = workspace;
    const site = await startFrameSite();
    defer(site.close);
    const server = await startTrainingServer('real', { plansDir, env: {} });
    defer(server.stop);
    const browser = await startRecording(workspace, server.url);
    const { session: s, panel, page: shop } = browser;
    const shopUrl = site.shop.url + '/shop';

    await shop.show();
    const mainTab = await s.windowHandle();
    await s.navigate(shopUrl);

    // The card form: a frame of the site, a field in a shadow root, a frame inside the frame.
    await s.switchToFrame('#card-frame');
    await s.click('#card-number');
    await s.keys('4242 4242');
    await s.clickElement(await s.findByScript("return document.querySelector('cvc-field').shadowRoot.querySelector('#cvc')"));
    await s.keys('123');
    await s.click('#pay');
    await s.waitFor('the payment', async () => (await s.text('#paid')) === 'Paid with card 4242 4242 and code 123');
    await s.pointAt('#paid');
    await shop.openPalette();
    await s.keys('assert text' + KEYS.ENTER);
    await s.switchToFrame('#terms');
    await s.click('#terms-text');
    await s.switchToFrame(null);

    // The chat: a frame of another site.
    await s.switchToFrame('#chat-frame');
    await s.click('#message');
    await s.keys('Is it in stock?');
    await s.click('#send');
    await s.waitFor('the message', async () => (await s.text('#messages')) === 'You: Is it in stock?');
    await s.switchToFrame(null);

    // The counter, two shadow roots deep; the palette points through them too.
    const add = await s.findByScript(ADD + ".querySelector('#add')");
    const count = await s.findByScript(ADD + ".querySelector('.count')");
    await s.clickElement(add);
    await s.waitFor('the count', async () => (await s.elementText(count)) === '1');
    await s.pointAtElement(count);
    await shop.openPalette();
    await s.keys('assert text' + KEYS.ENTER);

    // The stock file, as the browser's file chooser gives it.
    await s.chooseFile('#stock-file', path.join(PAGES, 'stock.csv'));
    await s.waitFor('the stock lines', async () => (await s.text('#stock-lines')) === 'stock.csv: 3 lines');

    // The receipt opens in a new tab; the person checks it there and comes back.
    await s.click('#receipt-link');
    const receiptTab = await s.waitFor('the receipt tab', async () => {
      const handles = await s.windowHandles();
      const opened = [];
      for (const h of handles) {
        if (h === mainTab) continue;
        await s.switchToWindow(h);
        if (String(await s.currentUrl()).endsWith('/receipt')) opened.push(h);
      }
      return opened[0] || null;
    });
    await s.switchToWindow(receiptTab);
    await s.waitFor('the receipt', async () => (await s.text('#receipt-total')) === 'Total: 3 boxes');
    await s.pointAt('#receipt-total');
    await shop.openPalette();
    await s.keys('assert text' + KEYS.ENTER);
    await s.switchToWindow(mainTab);
    await s.clickElement(add);

    const want = expectedSteps(shopUrl);
    await panel.waitForSteps(want.length);
    // The panel says where the file must be for a replay.
    assert.match(await panel.read('text'), /For replays, put stock\.csv in plans\/files\/ \(the files folder beside the plan\)\./);
    const shown = await panel.save('Stock room');
    assert.equal(shown.cls, 'result ok', shown.text);
    await browser.stop();

    const file = path.join(plansDir, 'Stock-room.json');
    const plan = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(stripLocators(plan.steps), want);
    // Alternatives and fingerprints as for other steps, those inside shadow roots written for the root.
    const inShadow = plan.steps[8];
    assert.equal(inShadow.fingerprint.tag, 'button');
    assert.equal(inShadow.fingerprint.attributes.id, 'add');
    assert.ok(inShadow.alternatives.some((a) => a.by === 'role' && a.name === 'Add a box'), JSON.stringify(inShadow.alternatives));
    assert.ok(inShadow.alternatives.every((a) => !String(a.selector || '').includes('>>>')), JSON.stringify(inShadow.alternatives));

    // Without the file the upload step fails, naming it; with it where the panel said, every step passes.
    const missing = await replayPlan(file);
    assert.equal(missing.code, 1, missing.stderr);
    assert.deepEqual(missing.result.step_results.filter((r) => !r.ok).map((r) => r.step), [11]);
    assert.match(missing.result.step_results[10].error, /^cannot upload 'stock\.csv': there is no files folder /);
    fs.mkdirSync(path.join(plansDir, 'files'));
    fs.copyFileSync(path.join(PAGES, 'stock.csv'), path.join(plansDir, 'files', 'stock.csv'));
    const run = await replayPlan(file);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(run.result.all_passed, true, JSON.stringify(run.result.errors));
    assert.equal(run.result.passed, want.length);
    assert.ok(run.result.step_results.every((r) => r.healed === undefined), JSON.stringify(run.result.step_results));
  });
