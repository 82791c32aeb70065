// How the recorder turns a person's input into steps, in real Chromium against a small page served here:
// password fields (kept as secrets), a checkbox clicked through its label, Enter in a search field that the page clears,
// pausing, palette waits and notes, and deleting a wrong step in the panel before saving.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const settings = require('./support/settings.js');
const { runProcess, startTrainingServer } = require('./support/processes.js');
const { KEYS } = require('./support/webdriver.js');
const { startRecording, browserMissing } = require('./support/recorder_browser.js');
const { testWorkspace } = require('./support/workspace.js');
const { stripLocators } = require('./support/locators.js');
const { listenOnLoopback } = require('./support/loopback.js');

const LOGIN_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in - Fixture</title><link rel="icon" href="data:,"></head>
<body>
<h1>Sign in</h1>
<form id="login" onsubmit="return false">
  <input name="user" aria-label="User name">
  <input type="password" name="pw" placeholder="Password">
  <label><input type="checkbox" name="remember"> Remember me on this computer</label>
</form>
<p id="remembered" style="display:none">You will stay signed in.</p>
<input id="search" placeholder="Search products">
<ul id="results"></ul>
<script>
document.querySelector('[name=remember]').addEventListener('change', function (e) {
  document.getElementById('remembered').style.display = e.target.checked ? 'block' : 'none';
});
// Enter searches and empties the field, so the field never reports a change of its own.
document.getElementById('search').addEventListener('keydown', function (e) {
  if (e.key !== 'Enter') return;
  var li = document.createElement('li');
  li.className = 'result';
  li.textContent = 'Found: ' + e.target.value;
  document.getElementById('results').appendChild(li);
  e.target.value = '';
});
</script>
</body></html>`;

function startSite() {
  const server = http.createServer((req, res) => {
    if (req.url === '/login') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(LOGIN_PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return listenOnLoopback(server);
}

const PASSWORD = 'hunter2-secret';

function expectedSteps(site) {
  return [
    { action: 'navigate', url: site + '/login', description: 'Open ' + site + '/login' },
    { action: 'type', selector: 'input[name="user"]', value: 'ada', description: "Type into the 'User name' field" },
    // Named after the field's name attribute: a placeholder is not a label.
    { action: 'type', selector: 'input[name="pw"]', value: '{{secret:PW}}', description: "Type the password into the 'Password' field" },
    { action: 'click', selector: '#login label', description: "Click the 'Remember me on this computer' label" },
    { action: 'assert', selector: '#remembered', check: 'visible', description: "Check that the 'You will stay signed in.' paragraph is visible" },
    { action: 'type', selector: '#search', value: 'beans\uE007', description: "Type into the 'Search products' field and press Enter" },
    { action: 'wait', selector: 'li.result', description: "Wait for the 'Found: beans' item" },
    { action: 'note', description: 'Search works' },
  ];
}

const WRONG_STEP = { action: 'click', selector: 'h1', description: "Click the 'Sign in' heading" };

test('a person\'s input becomes replayable steps; passwords stay out of the panel; wrong steps are deleted',
  { skip: browserMissing({ 'smoke-run': settings.smokeRun }) || false }, async (t) => {
    const workspace = testWorkspace(t, 'recorder-input-');
    const { plansDir, defer } = workspace;
    const site = await startSite();
    defer(site.close);
    const server = await startTrainingServer('fake', { plansDir, env: {} });
    defer(server.stop);
    const browser = await startRecording(workspace, server.url);
    const { session: s, panel, page } = browser;

    await page.show();
    await s.navigate(site.url + '/login');
    await s.click('input[name="user"]');
    await s.keys('ada');
    await s.click('input[name="pw"]');
    await s.keys(PASSWORD);
    await s.click('label');
    await s.waitFor('the remembered note', async () => (await s.text('#remembered')) !== '');
    await s.click('h1');
    await s.pointAt('#remembered');
    await page.openPalette();
    await s.keys('assert visible' + KEYS.ENTER);

    // Nothing is recorded while paused.
    await panel.press('#pause', 'Paused');
    await page.show();
    await s.click('h1');
    await panel.press('#record', 'Recording');

    await page.show();
    await s.click('#search');
    await s.keys('beans' + KEYS.ENTER);
    await s.waitFor('the search result', async () => (await s.text('li.result')) === 'Found: beans');
    await s.pointAt('li.result');
    await page.openPalette();
    await s.keys('wait' + KEYS.ENTER);
    await page.openPalette();
    await s.keys('note' + KEYS.ENTER);
    await s.keys('Search works' + KEYS.ENTER);

    const want = expectedSteps(site.url);
    const recorded = want.slice(0, 4).concat([WRONG_STEP], want.slice(4));
    await panel.waitForSteps(recorded.length);
    assert.deepEqual(await panel.read('descriptions'), recorded.map((r) => r.description));
    const panelText = await panel.read('text');
    assert.ok(!panelText.includes(PASSWORD), 'the panel shows no password');
    assert.match(panelText, /input\[name="pw"\] = \{\{secret:PW\}\}/);

    await s.click('#step-list li:nth-child(5) button.remove');
    await panel.waitForSteps(want.length);
    const shown = await panel.save('Fixture flow');
    const file = path.join(plansDir, 'Fixture-flow.json');
    assert.equal(shown.text, 'Saved ' + file + ' (' + want.length + ' steps). api_plan_id: none (no project id, file only)');

    // The server got every recorded step (the deleted one too); the save sends the panel's list.
    const posts = server.requests.filter((r) => r.method === 'POST');
    const sentSteps = posts.filter((r) => r.path === '/record').map((r) => JSON.parse(r.body));
    for (const r of server.requests) assert.ok(!String(r.body || '').includes(PASSWORD), 'the server received the password: ' + r.path);
    assert.deepEqual(stripLocators(sentSteps), recorded);
    const saved = JSON.parse(fs.readFileSync(file, 'utf8')).steps;
    assert.deepEqual(stripLocators(saved), want);
    assert.deepEqual(JSON.parse(posts.find((r) => r.path === '/save').body), { name: 'Fixture flow', steps: saved, base_url: site.url });

    // Without its server the panel says so.
    await server.stop();
    const down = await s.waitFor('the panel to notice the server is gone', async () =>
      (await s.script("const e = document.getElementById('server-status'); return e.className === 'server down' ? e.textContent : null")));
    assert.match(down, new RegExp('not running at ' + server.url.replace(/\./g, '\\.') + '\\. Start it with "smoke-test-agent --train"'));

    // Replayed, the label click checks the box once (the assertion would fail on a second toggle) and
    // Enter runs the search.
    const run = await runProcess(settings.smokeRun, [file], { env: Object.assign({}, process.env, { SMOKE_SECRET_PW: PASSWORD }) });
    assert.equal(run.code, 0, run.stdout + run.stderr);
    const result = JSON.parse(run.stdout.trim().split('\n').pop());
    assert.equal(result.all_passed, true, JSON.stringify(result.errors));
    assert.equal(result.passed, want.length);
    assert.ok(!run.stderr.includes(PASSWORD), 'the replay log shows no password');
  });
