// Records a plan of the stand-in's sample shop in real Chromium with the unpacked extension, saves it through
// the training server and replays the plan file with smoke-run. Runs against the fake training server and,
// when it is built, against the real `training-server` program (skipped with the reason otherwise).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const settings = require('./support/settings.js');
const { startProcess, runProcess, realServerMissing, startTrainingServer } = require('./support/processes.js');
const { KEYS } = require('./support/webdriver.js');
const { startRecording, browserMissing } = require('./support/recorder_browser.js');
const { testWorkspace } = require('./support/workspace.js');
const { stripLocators } = require('./support/locators.js');

const STANDIN_LLM_ANSWER = 'Stand-in answer: no model is behind this endpoint.';
const QUESTION = 'What name should the order use?';

function expectedSteps(app) {
  return [
    { action: 'navigate', url: app + '/app/', description: 'Open ' + app + '/app/' },
    { action: 'click', selector: '#nav-form', description: "Click the 'Order form' link" },
    { action: 'screenshot_llm', selector: '#name', prompt: QUESTION,
      description: "Ask the LLM '" + QUESTION + "' about the screen and type the answer into the 'Name' field" },
    { action: 'type', selector: '#name', value: 'Ada Lovelace', description: "Type into the 'Name' field" },
    { action: 'type', selector: '#email', value: 'ada@example.com', description: "Type into the 'Email' field" },
    { action: 'select', selector: '#size', value: 'large', description: "Select 'Large' in the 'Size' list" },
    { action: 'click', selector: '#submit', description: "Click the 'Place order' button" },
    { action: 'assert', selector: '#confirmation', check: 'text', value: 'Thank you, Ada Lovelace! Your large order is confirmed.',
      description: "Check that the paragraph '#confirmation' reads 'Thank you, Ada Lovelace! Your large order is confirmed.'" },
  ];
}

for (const kind of ['fake', 'real']) {
  const skip = browserMissing({ 'standin-projects-server': settings.standin, 'smoke-run': settings.smokeRun }) ||
    (kind === 'real' ? realServerMissing() : '');
  test('a plan recorded in Chromium through the ' + kind + ' training server replays with every step passing',
    { skip: skip || false }, async (t) => {
      const workspace = testWorkspace(t, 'recorder-e2e-');
      const { plansDir, defer } = workspace;

      const standin = await startProcess(settings.standin, ['--data', settings.seed], { ready: /listening on (http:\/\/\S+)/ });
      defer(standin.stop);
      const app = standin.match[1].replace(/\/$/, '');
      const llmEnv = { ANTHROPIC_API_KEY: 'standin-key', ANTHROPIC_BASE_URL: app };

      const server = await startTrainingServer(kind, {
        plansDir,
        env: Object.assign({ PROJECTS_API_URL: app, AGENT_API_KEY: 'agent-key' }, llmEnv),
      });
      defer(server.stop);

      const browser = await startRecording(workspace, server.url);
      const { session: s, panel, page } = browser;

      // The person's work in the shop.
      await page.show();
      await s.navigate(app + '/app/');
      await s.click('#nav-form');
      await s.waitFor('the order form', async () => (await s.title()).startsWith('Order form'));

      await s.click('#name');
      await page.openPalette();
      await s.keys('ask' + KEYS.ENTER);
      await s.keys(QUESTION + KEYS.ENTER);
      await s.waitFor('the answer in the name field', async () =>
        (await s.script("return document.getElementById('name').value")) === STANDIN_LLM_ANSWER);

      await s.click('#name');
      await s.keys('a', [KEYS.CONTROL]);
      await s.keys('Ada Lovelace');
      await s.click('#email');
      await s.keys('ada@example.com');
      await s.keys(KEYS.TAB + KEYS.ARROW_DOWN);
      await s.waitFor('the large size', async () => (await s.script("return document.getElementById('size').value")) === 'large');
      await s.click('#submit');
      await s.waitFor('the confirmation', async () => /Thank you, Ada Lovelace/.test(await s.text('#confirmation')));

      await s.pointAt('#confirmation');
      await page.openPalette();
      await s.keys('assert text' + KEYS.ENTER);

      // Saving from the panel.
      const want = expectedSteps(app);
      await panel.waitForSteps(want.length);
      assert.deepEqual(await panel.read('descriptions'), want.map((w) => w.description));
      const shown = await panel.save('Sample order', 'p-1');

      const file = path.join(plansDir, 'Sample-order.json');
      const reported = await (await fetch(app + '/__standin/reported')).json();
      assert.equal(reported.created_plans.length, 1, JSON.stringify(reported.created_plans));
      const uploaded = reported.created_plans[0];
      assert.equal(shown.cls, 'result ok', shown.text);
      assert.equal(shown.text, 'Saved ' + file + ' (' + want.length + ' steps). api_plan_id: ' + uploaded.plan.id);

      // What was saved and uploaded is exactly what was recorded, in the replay engine's vocabulary.
      const plan = JSON.parse(fs.readFileSync(file, 'utf8'));
      assert.deepEqual(Object.keys(plan), ['name', 'steps', 'project_id', 'created_at']);
      assert.equal(plan.name, 'Sample-order');
      assert.equal(plan.project_id, 'p-1');
      assert.deepEqual(stripLocators(plan.steps), want);
      // The order button as the recorder knows it besides its selector.
      assert.deepEqual(plan.steps[6].fingerprint, { tag: 'button', type: 'submit', role: 'button', name: 'Place order',
        text: 'Place order', attributes: { id: 'submit' }, place: 'order' });
      assert.deepEqual(plan.steps[6].alternatives.filter((a) => a.by === 'role' || a.by === 'text'),
        [{ by: 'role', role: 'button', name: 'Place order' }, { by: 'text', tag: 'button', text: 'Place order' }]);
      assert.equal(uploaded.project_id, 'p-1');
      assert.deepEqual(uploaded.plan.steps, plan.steps);
      assert.equal(uploaded.plan.base_url, app);

      if (server.requests) {
        const origin = panel.origin;
        const posts = server.requests.filter((r) => r.method === 'POST');
        for (const r of posts) assert.equal(r.headers.origin, origin, r.path);
        assert.deepEqual(posts.filter((r) => r.path === '/record').map((r) => JSON.parse(r.body)), plan.steps);
        const screenshots = posts.filter((r) => r.path === '/screenshot').map((r) => JSON.parse(r.body));
        assert.equal(screenshots.length, 1);
        assert.equal(screenshots[0].prompt, QUESTION);
        assert.equal(screenshots[0].context, 'Order form - Sample Shop');
        assert.ok(Buffer.from(screenshots[0].image_base64, 'base64').subarray(1, 4).toString() === 'PNG', 'a PNG screenshot');
        assert.deepEqual(JSON.parse(posts.find((r) => r.path === '/save').body),
          { name: 'Sample order', steps: plan.steps, project_id: 'p-1', base_url: app });
      } else {
        const status = await (await fetch(server.url + '/status')).json();
        assert.equal(status.steps_recorded, want.length);
        assert.ok(status.saved_plans.includes('Sample-order'));
      }

      if (settings.panelScreenshot) await panel.screenshot(settings.panelScreenshot);

      // The saved file replays as it is.
      const run = await runProcess(settings.smokeRun, [file], { env: Object.assign({}, process.env, llmEnv) });
      assert.equal(run.code, 0, run.stdout + run.stderr);
      const result = JSON.parse(run.stdout.trim().split('\n').pop());
      assert.equal(result.all_passed, true, JSON.stringify(result.errors));
      assert.equal(result.passed, want.length);
      assert.equal(result.total_steps, want.length);
      assert.equal(result.step_results[2].llm_answer, STANDIN_LLM_ANSWER);
      assert.equal(result.step_results[7].actual, 'Thank you, Ada Lovelace! Your large order is confirmed.');
    });
}
