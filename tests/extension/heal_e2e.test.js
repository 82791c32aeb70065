// A plan recorded through the extension and the real training server on a shop page, replayed with
// smoke-run against each changed release of that page (tests/heal_pages, the pages the replay engine's
// own table uses). A step heals only onto the same element, says so in its result, in a warning and in
// the reviewed copy, and the page's own click log never shows another element clicked.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const settings = require('./support/settings.js');
const { replayPlan: replay, realServerMissing } = require('./support/processes.js');
const { KEYS } = require('./support/webdriver.js');
const { browserMissing } = require('./support/recorder_browser.js');
const { testWorkspace } = require('./support/workspace.js');
const { stripLocators } = require('./support/locators.js');
const { healPages, startRecordingOn, settled } = require('./support/heal_pages.js');

const SHOP = healPages('shop.html', 'changes.json');
const CHANGES = SHOP.changes;

// The recorded plan: open the shop, click its five buttons, check the confirmation's text.
const RECORDED_SELECTORS = ['#place-order', 'button.subscribe-button', '#toolbar button', '#checkout', '#save'];
const CLICKS = ['real Place order', 'real Subscribe', 'real Share', 'real Checkout', 'real Save'];

// Each row: the change, the step it touches (1-based; none for the unchanged page), whether that step
// passes, its heal ({by, to}) or null, a part of its error, and what its click hits (null: nothing).
const ROWS = [
  { change: 'unchanged', step: null },
  { change: 'id renamed', step: 2, ok: true, healed: { by: 'role', to: '#place-order-2' }, clicked: 'real Place order' },
  { change: 'class renamed', step: 3, ok: true, healed: { by: 'role', to: 'button.subscribe-btn-v2' }, clicked: 'real Subscribe' },
  // The recorded selector is scoped by the toolbar, not bound to its direct child: nothing to heal.
  { change: 'element moved into a new wrapper', step: 4, ok: true, healed: null, clicked: 'real Share' },
  { change: 'data-testid kept, text changed', step: 5, ok: true,
    healed: { by: 'data-testid', to: '[data-testid="checkout"]' }, clicked: 'real Proceed to checkout' },
  { change: 'button text kept, id and classes generated anew', step: 6, ok: true,
    healed: { by: 'role', to: '#order button:nth-of-type(4)' }, clicked: 'real Save' },
  // The recorded short path now finds the next button, which is refused for its name.
  { change: 'element removed', step: 2, ok: false, healed: null,
    error: "healing refused: #order > button:nth-of-type(1) finds another element: it reads 'Subscribe'", clicked: null },
  { change: 'a decoy with the same text but another role', step: 2, ok: false, healed: null,
    error: "healing refused: #order > button:nth-of-type(1) finds another element: it reads 'Subscribe'", clicked: null },
  { change: 'two equal candidates', step: 2, ok: false, healed: null,
    error: "healing refused: ambiguous: 2 elements match role button named 'Place order'", clicked: null },
  // Healed onto the confirmation, whose text is still compared.
  { change: 'assertion whose text changed', step: 7, ok: false,
    healed: { by: 'data-testid', to: '[data-testid="confirmation"]' },
    error: "expected the text to contain 'Order confirmed'", actual: 'Order declined', clicked: null },
];

test('a recorded plan heals through the changes of its page only onto the same element',
  { skip: browserMissing({ 'smoke-run': settings.smokeRun }) || realServerMissing() || false }, async (t) => {
    const workspace = testWorkspace(t, 'recorder-heal-');
    const { work, plansDir } = workspace;
    assert.deepEqual(ROWS.map((r) => r.change), CHANGES.map((c) => c.change), 'one row for each change of the page');

    const { site, browser } = await startRecordingOn(workspace, SHOP, '/shop');
    const { session: s, panel, page } = browser;

    // Recorded on the page as it is now.
    for (let i = 0; i < RECORDED_SELECTORS.length; i++) {
      await s.click(RECORDED_SELECTORS[i]);
      await s.waitFor('the click on ' + RECORDED_SELECTORS[i], async () => (await s.text('#log')) === 'clicked: ' + CLICKS[i]);
    }
    await s.pointAt('#confirmation');
    await page.openPalette();
    await s.keys('assert text' + KEYS.ENTER);
    await panel.waitForSteps(7);
    const shown = await panel.save('Shop heals');
    const file = path.join(plansDir, 'Shop-heals.json');
    assert.equal(shown.cls, 'result ok', shown.text);
    await browser.stop();

    const plan = JSON.parse(fs.readFileSync(file, 'utf8'));
    const bare = stripLocators(plan.steps);
    assert.deepEqual(bare.map((st) => st.action), ['navigate', 'click', 'click', 'click', 'click', 'click', 'assert']);
    assert.deepEqual(bare.slice(1).map((st) => st.selector), RECORDED_SELECTORS.concat(['#confirmation']));
    assert.equal(bare[6].value, 'Order confirmed');
    for (const st of plan.steps.slice(1)) assert.ok(st.fingerprint && st.alternatives.length > 0, JSON.stringify(st));

    for (const row of ROWS) {
      await t.test(row.change, async () => {
        site.change = row.change;
        site.clicks = [];
        const healedFile = path.join(work, 'healed.json');
        fs.rmSync(healedFile, { force: true });
        const { code, stderr, result } = await replay(file, healedFile);
        const passes = row.step === null || row.ok;
        assert.equal(code, passes ? 0 : 1, stderr);
        assert.equal(result.all_passed, passes, JSON.stringify(result.errors));
        assert.equal(result.step_results.length, 7);

        for (const r of result.step_results) {
          const touched = r.step === row.step;
          assert.equal(r.ok, touched ? row.ok : true, JSON.stringify(r));
          if (touched && row.error) assert.ok(String(r.error).includes(row.error), r.error);
          if (touched && row.actual !== undefined) assert.equal(r.actual, row.actual);
          if (touched && row.healed) {
            const from = plan.steps[r.step - 1].selector;
            assert.deepEqual(r.healed, { from, to: row.healed.to, by: row.healed.by });
            assert.equal(Object.keys(r).pop(), 'healed');
            assert.ok(stderr.includes("Step " + r.step + ": '" + from + "' found nothing; healed to '" + row.healed.to +
              "' (by " + row.healed.by + ')'), stderr);
          } else {
            assert.equal(r.healed, undefined, JSON.stringify(r));
          }
        }
        if (!row.healed) assert.ok(!stderr.includes('found nothing; healed'), stderr);

        // The page's own log: every click hit the element its step was recorded on, and nothing else.
        const wanted = CLICKS.map((c, i) => (row.step === i + 2 ? row.clicked : c)).filter(Boolean);
        await settled(() => site.clicks.length >= wanted.length);
        assert.deepEqual(site.clicks, wanted.map((c) => 'clicked: ' + c));

        // The copy for review: the heal promoted, the old selector kept first among the alternatives.
        const copy = JSON.parse(fs.readFileSync(healedFile, 'utf8'));
        assert.equal(fs.statSync(healedFile).mode & 0o777, 0o600);
        const expected = JSON.parse(JSON.stringify(plan));
        if (row.healed) {
          const st = expected.steps[row.step - 1];
          const kept = copy.steps[row.step - 1].alternatives[0];
          assert.equal(kept.selector, st.selector);
          st.alternatives = [kept].concat(st.alternatives.filter((a) => a.selector !== row.healed.to));
          st.selector = row.healed.to;
        }
        assert.deepEqual(copy, expected);
        if (row.healed && row.ok) {
          // Once a person takes the copy, it replays without a heal.
          site.clicks = [];
          const again = await replay(healedFile);
          assert.equal(again.result.all_passed, true, JSON.stringify(again.result.errors));
          assert.ok(again.result.step_results.every((r) => r.healed === undefined));
          await settled(() => site.clicks.length >= wanted.length);
          assert.deepEqual(site.clicks, wanted.map((c) => 'clicked: ' + c));
        }
      });
    }
  });
