// A to-do list recorded through the extension and the real training server (tests/heal_pages/todos.html):
// two to-dos added with Enter, the first ticked, the count pointed at through the filter bar that lies over
// it, finished to-dos cleared, the one left asserted, and the count pointed at once more by its bold number
// and stepped out to. The plan replays with smoke-run against each release of the page; so does a copy
// whose title assertion has the bare `label` an older recorder chose. A selector that finds another element
// heals onto the recorded one or fails naming both, and the page's own click log shows nothing else clicked.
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

const TODOS = healPages('todos.html', 'todo_changes.json');
const HIDDEN = 'a hidden label before the list';
const NO_LABELS = HIDDEN + ', titles without labels';
const RENAMED = 'a button before the list, clear renamed';
const BARE_MESSAGE = "the selector finds another element (a label 'Mark all as complete', recorded: a label in the todo list)";

function expectedSteps(site) {
  const field = 'input[placeholder="What needs to be done?"]';
  return [
    { action: 'navigate', url: site + '/todos', description: 'Open ' + site + '/todos' },
    { action: 'type', selector: field, value: 'Feed the cat\uE007', description: "Type into the 'What needs to be done?' field and press Enter" },
    { action: 'type', selector: field, value: 'Walk the dog\uE007', description: "Type into the 'What needs to be done?' field and press Enter" },
    { action: 'click', selector: 'ul.todo-list li:first-of-type input', description: 'Click the checkbox' },
    // Pointed at through the filter bar: the count, not the bar.
    { action: 'assert', selector: 'span.todo-count', check: 'text', value: '1 item left', description: "Check that the text reads '1 item left'" },
    { action: 'click', selector: 'button.clear-completed', description: "Click the 'Clear completed' button" },
    // Unique as a bare tag on this page, but not once a release adds a label before the list.
    { action: 'assert', selector: 'ul.todo-list label', check: 'text', value: 'Walk the dog', description: "Check that the label reads 'Walk the dog'" },
    // Pointed at by the bold number, then one step out to the whole count.
    { action: 'assert', selector: 'span.todo-count', check: 'text', value: '1 item left', description: "Check that the text reads '1 item left'" },
  ];
}

// The recorded plan on each release: the steps that fail there (1-based) with a part of their error; the
// others pass without a heal.
const ROWS = [
  { change: 'unchanged', failed: {} },
  { change: HIDDEN, failed: {} },
  // The titles are gone: the bare alternative finds only the hidden label, which is not shown.
  { change: NO_LABELS, failed: { 7: 'healing refused: nothing matches: tried label (not shown)' } },
  { change: 'a button before the list', failed: {} },
  // The renamed button may be another one: nothing is cleared, and the title assertion reads the first to-do.
  { change: RENAMED, failed: { 6: "the selector finds another element (a button 'Remove done', recorded: a button 'Clear completed')",
    7: "expected the text to contain 'Walk the dog'" } },
];

// The copy with a bare `label` for the title: the step's result on the label releases.
const BARE_ROWS = [
  { change: 'unchanged', ok: true, healed: null },
  { change: HIDDEN, ok: true, healed: { from: 'label', to: 'ul.todo-list label', by: 'text' } },
  { change: NO_LABELS, ok: false, healed: null, error: BARE_MESSAGE },
];

test('a to-do list recorded by pointing through an overlay replays onto the elements the person meant',
  { skip: browserMissing({ 'smoke-run': settings.smokeRun }) || realServerMissing() || false }, async (t) => {
    const workspace = testWorkspace(t, 'recorder-todo-');
    const { work, plansDir } = workspace;
    assert.deepEqual(ROWS.map((r) => r.change), TODOS.changes.map((c) => c.change), 'one row for each release');

    const { site, browser } = await startRecordingOn(workspace, TODOS, '/todos');
    const { session: s, panel, page } = browser;

    await s.click('input.new-todo');
    await s.keys('Feed the cat' + KEYS.ENTER);
    await s.keys('Walk the dog' + KEYS.ENTER);
    await s.waitFor('two to-dos', async () => (await s.script("return document.querySelectorAll('.todo-list li').length")) === 2);
    await s.click('ul.todo-list li:first-of-type input.toggle');
    await s.waitFor('the count', async () => (await s.text('span.todo-count')) === '1 item left');

    // The words "item left" of the count, where the topmost element is the filter bar laid over the footer.
    const words = await s.script("const range = document.createRange(); range.selectNodeContents(document.querySelector('.todo-count').lastChild); " +
      'const r = range.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2; ' +
      'return { x, y, onTop: document.elementFromPoint(x, y).className }');
    assert.equal(words.onTop, 'filters');
    await s.pointAtPoint(words.x, words.y);
    await page.openPalette();
    await s.keys('assert text' + KEYS.ENTER);

    await s.click('button.clear-completed');
    await s.waitFor('the finished to-do cleared', async () => (await s.script("return document.querySelectorAll('.todo-list li').length")) === 1);
    await s.pointAt('ul.todo-list label');
    await page.openPalette();
    await s.keys('assert text' + KEYS.ENTER);

    // The bold number is what lies under the pointer; Alt+Up steps out to the whole count.
    await s.pointAt('span.todo-count strong');
    await page.openPalette();
    await s.keys(KEYS.ARROW_UP, [KEYS.ALT]);
    await s.keys('assert text' + KEYS.ENTER);

    const want = expectedSteps(site.url);
    await panel.waitForSteps(want.length);
    const shown = await panel.save('Todos');
    assert.equal(shown.cls, 'result ok', shown.text);
    await browser.stop();

    const file = path.join(plansDir, 'Todos.json');
    const plan = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(stripLocators(plan.steps), want);
    assert.deepEqual(plan.steps[6].fingerprint,
      { tag: 'label', type: '', role: '', name: '', text: 'Walk the dog', attributes: {}, place: 'todo list' });
    assert.deepEqual(plan.steps[4].fingerprint,
      { tag: 'span', type: '', role: '', name: '', text: '1 item left', attributes: {}, place: 'footer' });

    // The same plan with the bare tag an older recorder chose for the title, which then found only it.
    const bare = JSON.parse(JSON.stringify(plan));
    assert.ok(bare.steps[6].alternatives.some((a) => a.selector === 'label'), JSON.stringify(bare.steps[6].alternatives));
    bare.steps[6].selector = 'label';
    bare.steps[6].alternatives = bare.steps[6].alternatives.filter((a) => a.selector !== 'label');
    const bareFile = path.join(work, 'bare.json');
    fs.writeFileSync(bareFile, JSON.stringify(bare));

    for (const row of ROWS) {
      await t.test('recorded plan: ' + row.change, async () => {
        site.change = row.change;
        site.clicks = [];
        const { code, stderr, result } = await replay(file);
        const failing = Object.keys(row.failed).map(Number);
        assert.equal(code, failing.length ? 1 : 0, stderr);
        assert.equal(result.step_results.length, want.length);
        for (const r of result.step_results) {
          assert.equal(r.ok, !failing.includes(r.step), JSON.stringify(r));
          if (!r.ok) assert.ok(String(r.error).includes(row.failed[r.step]), r.error);
          assert.equal(r.healed, undefined, JSON.stringify(r));
        }
        if (!failing.includes(5)) assert.equal(result.step_results[4].actual, '1 item left');
        if (!failing.includes(7)) assert.equal(result.step_results[6].actual, 'Walk the dog');
        // Only the box of the first to-do and the button that clears finished ones were ever clicked.
        const wanted = ['clicked: box of Feed the cat'].concat(failing.includes(6) ? [] : ['clicked: Clear completed']);
        await settled(() => site.clicks.length >= wanted.length);
        assert.deepEqual(site.clicks, wanted);
      });
    }

    for (const row of BARE_ROWS) {
      await t.test('bare label: ' + row.change, async () => {
        site.change = row.change;
        const { code, stderr, result } = await replay(bareFile);
        assert.equal(code, row.ok ? 0 : 1, stderr);
        const r = result.step_results[6];
        assert.equal(r.ok, row.ok, JSON.stringify(r));
        assert.deepEqual(result.step_results.filter((x) => !x.ok).map((x) => x.step), row.ok ? [] : [7]);
        if (row.ok) assert.equal(r.actual, 'Walk the dog');
        else assert.equal(r.error, row.error);
        assert.deepEqual(r.healed, row.healed || undefined);
        if (row.healed) {
          assert.ok(stderr.includes("Step 7: 'label' finds another element (a label 'Mark all as complete'); healed to '" +
            row.healed.to + "' (by text)"), stderr);
        } else {
          assert.ok(!stderr.includes('healed to'), stderr);
        }
      });
    }
  });
