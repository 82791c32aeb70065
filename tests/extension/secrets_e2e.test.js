// A login recorded in real Chromium through the extension and the real training server: the password, a
// field kept secret from the palette before it is typed into, and the fields a person locks in the panel
// afterwards, are saved and uploaded as {{secret:NAME}} placeholders; smoke-run
// replays the plan with SMOKE_SECRET_NAME set and fails clearly without it. No value shows in anything
// the test captured: what content scripts sent, the extension's storage, the consoles, the plan file, the
// upload.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const settings = require('./support/settings.js');
const { startProcess, runProcess, realServerMissing, startTrainingServer } = require('./support/processes.js');
const { KEYS } = require('./support/webdriver.js');
const { startRecording, browserMissing, extensionId } = require('./support/recorder_browser.js');
const { testWorkspace } = require('./support/workspace.js');
const { stripLocators } = require('./support/locators.js');
const { listenOnLoopback } = require('./support/loopback.js');

const PASSWORD = 'Sesame-7f3k!pw';
const TOKEN = 'tok-93fj2-zz';
const TIER = 'tier-platinum-x9';
const PIN = '90210-pin';
const VALUES = { password: PASSWORD, token: TOKEN, tier: TIER, pin: PIN };
const WELCOME = 'Welcome, ada. Your plan is active.';

const LOGIN_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in - Fixture</title><link rel="icon" href="data:,"></head>
<body>
<h1>Sign in</h1>
<form id="login" method="post" action="/session">
  <label for="user">User name</label> <input id="user" name="user" autocomplete="off">
  <label for="pin">Security PIN</label> <input id="pin" name="pin" autocomplete="off">
  <label for="token">API token</label> <input id="token" name="token" autocomplete="off">
  <label for="tier">Plan tier</label>
  <select id="tier" name="tier"><option value="free">Free</option><option value="${TIER}">Platinum</option><option value="team">Team</option></select>
  <label for="login-password">Login password</label> <input type="password" id="login-password" name="password">
  <button id="sign-in" type="submit">Sign in</button>
</form>
</body></html>`;

function page(title, body) {
  return '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>' + title +
    '</title><link rel="icon" href="data:,"></head><body>' + body + '</body></html>';
}

// The site checks the whole sign-in as a real one would, a little slowly, and keeps what each one sent.
function startSite() {
  const site = { logins: [] };
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/login') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(LOGIN_PAGE);
    } else if (req.method === 'POST' && req.url === '/session') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const form = Object.fromEntries(new URLSearchParams(body));
        site.logins.push(form);
        const right = form.user === 'ada' && form.pin === PIN && form.token === TOKEN && form.tier === TIER && form.password === PASSWORD;
        setTimeout(() => {
          res.writeHead(right ? 200 : 401, { 'Content-Type': 'text/html; charset=utf-8' });
          res.end(right ? page('Account - Fixture', '<p id="welcome">' + WELCOME + '</p>')
            : page('Sign in failed - Fixture', '<p id="problem">Wrong user name, token, plan or password.</p>'));
        }, 300);
      });
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return listenOnLoopback(server, site);
}

function expectedSteps(site) {
  return [
    { action: 'navigate', url: site + '/login', description: 'Open ' + site + '/login' },
    { action: 'type', selector: '#user', value: 'ada', description: "Type into the 'User name' field" },
    { action: 'type', selector: '#pin', value: '{{secret:SECURITY_PIN}}', description: "Type the secret into the 'Security PIN' field" },
    { action: 'type', selector: '#token', value: '{{secret:API_TOKEN}}', description: "Type the secret into the 'API token' field" },
    { action: 'select', selector: '#tier', value: '{{secret:TIER}}', description: "Select the secret option in the 'Plan tier' list" },
    { action: 'type', selector: '#login-password', value: '{{secret:LOGIN_PASSWORD}}',
      description: "Type the password into the 'Login password' field" },
    { action: 'select', selector: '#tier', value: '{{secret:TIER}}', description: "Select the secret option in the 'Plan tier' list" },
    { action: 'select', selector: '#tier', value: '{{secret:TIER}}', description: "Select the secret option in the 'Plan tier' list" },
    { action: 'type', selector: '#token', value: '{{secret:API_TOKEN}}\uE007',
      description: "Type the secret into the 'API token' field and press Enter" },
    { action: 'assert', selector: '#welcome', check: 'text', value: WELCOME,
      description: "Check that the paragraph '#welcome' reads '" + WELCOME + "'" },
  ];
}

const SECRETS_SET = { SMOKE_SECRET_SECURITY_PIN: PIN, SMOKE_SECRET_API_TOKEN: TOKEN, SMOKE_SECRET_TIER: TIER };
const MISSING_PASSWORD = "secret 'LOGIN_PASSWORD' is not set (SMOKE_SECRET_LOGIN_PASSWORD or secrets.env)";

// Each replay: the secrets in its environment, and how it ends.
const REPLAYS = [
  { name: 'every secret set', env: Object.assign({ SMOKE_SECRET_LOGIN_PASSWORD: PASSWORD }, SECRETS_SET),
    passes: true, login: { user: 'ada', pin: PIN, token: TOKEN, tier: TIER, password: PASSWORD } },
  { name: 'the password not set', env: SECRETS_SET,
    passes: false, login: { user: 'ada', pin: PIN, token: TOKEN, tier: TIER, password: '' } },
  { name: 'the password set empty', env: Object.assign({ SMOKE_SECRET_LOGIN_PASSWORD: '' }, SECRETS_SET),
    passes: false, login: { user: 'ada', pin: PIN, token: TOKEN, tier: TIER, password: '' } },
];

// Every file under a folder, as text.
function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, String(f)))
    .filter((f) => fs.statSync(f).isFile()).map((f) => ({ name: f, text: fs.readFileSync(f, 'latin1') }));
}

function withoutSecrets(env) {
  const out = Object.assign({}, env);
  for (const k of Object.keys(out)) if (k.startsWith('SMOKE_SECRET_')) delete out[k];
  return out;
}

test('a login recorded through the extension keeps its secrets as placeholders and replays with them set',
  { skip: browserMissing({ 'standin-projects-server': settings.standin, 'smoke-run': settings.smokeRun }) || realServerMissing() || false },
  async (t) => {
    const secretsFile = path.join(path.dirname(settings.smokeRun), 'secrets.env');
    assert.ok(!fs.existsSync(secretsFile), secretsFile + ' would answer for unset secrets: move it away to run this test');
    const workspace = testWorkspace(t, 'recorder-secrets-');
    const { work, plansDir, defer } = workspace;

    const site = await startSite();
    defer(site.close);
    const standin = await startProcess(settings.standin, ['--data', settings.seed], { ready: /listening on (http:\/\/\S+)/ });
    defer(standin.stop);
    const projects = standin.match[1].replace(/\/$/, '');
    const server = await startTrainingServer('real', { plansDir, env: { PROJECTS_API_URL: projects, AGENT_API_KEY: 'agent-key' } });
    defer(server.stop);
    const browser = await startRecording(workspace, server.url);
    const { session: s, panel } = browser;
    await panel.watchMessages();
    // The fields the session keeps secret, read from the panel's window, with the page's window shown again after.
    const secretFields = async () => {
      await panel.show();
      const stored = JSON.parse(await panel.read('stored'));
      await browser.page.show();
      return stored.session.secretFields;
    };

    // Signed in once with every field typed as a person would. The PIN is kept secret from the palette
    // before it is typed; the token and the tier are still typed in clear.
    await browser.page.show();
    await s.navigate(site.url + '/login');
    await s.click('#user');
    await s.keys('ada');
    await s.click('#pin');
    await browser.page.openPalette();
    await s.keys('keep secret' + KEYS.ENTER);
    await s.waitFor('the PIN field kept secret', async () =>
      JSON.stringify(await secretFields()) === JSON.stringify({ [site.url + '/login #pin']: 'SECURITY_PIN' }));
    await s.click('#pin');
    await s.keys(PIN);
    await s.click('#token');
    await s.keys(TOKEN + KEYS.TAB + KEYS.ARROW_DOWN + KEYS.TAB);
    await s.keys(PASSWORD + KEYS.TAB);

    await panel.waitForSteps(6);
    assert.deepEqual(await panel.read('values'), ['', 'ada', '{{secret:SECURITY_PIN}}', TOKEN, TIER, '{{secret:LOGIN_PASSWORD}}']);
    const open = { pressed: false, disabled: false };
    assert.deepEqual(await panel.read('locks'), [null, open, { pressed: true, disabled: false }, open, open, { pressed: true, disabled: true }]);
    assert.deepEqual(await panel.read('secrets'), ['SECURITY_PIN', 'LOGIN_PASSWORD']);

    // The person locks the token and the tier: the values already recorded become placeholders.
    const heardBeforeLock = (await panel.read('heard')).length;
    await panel.lock(4, true);
    await panel.lock(5, true);
    assert.deepEqual((await panel.read('values')).slice(3), ['{{secret:API_TOKEN}}', '{{secret:PLAN_TIER}}', '{{secret:LOGIN_PASSWORD}}']);
    assert.deepEqual(await panel.read('secrets'), ['SECURITY_PIN', 'API_TOKEN', 'PLAN_TIER', 'LOGIN_PASSWORD']);

    // From now on the locked fields send placeholders: the tier chosen twice, the token typed again with Enter.
    await browser.page.show();
    await s.click('#token');
    await s.keys(KEYS.TAB + KEYS.ARROW_DOWN);
    await s.keys(KEYS.ARROW_UP);
    await s.click('#token');
    await s.keys('a', [KEYS.CONTROL]);
    await s.keys(TOKEN + KEYS.ENTER);
    await s.waitFor('the signed-in page', async () => (await s.title()) === 'Account - Fixture');
    await s.pointAt('#welcome');
    await browser.page.openPalette();
    await s.keys('assert text' + KEYS.ENTER);

    const want = expectedSteps(site.url);
    await panel.waitForSteps(want.length);
    await panel.renameSecret('PLAN_TIER', 'tier');
    await s.waitFor('the renamed secret', async () =>
      JSON.stringify(await panel.read('secrets')) === '["SECURITY_PIN","API_TOKEN","TIER","LOGIN_PASSWORD"]');
    assert.deepEqual(await panel.read('descriptions'), want.map((w) => w.description));
    assert.deepEqual(await panel.read('values'), want.map((w) => (w.action === 'navigate' ? '' : w.value.replace('\uE007', ' \u23CE'))));
    const panelText = await panel.read('text');
    assert.match(panelText, /SMOKE_SECRET_LOGIN_PASSWORD or LOGIN_PASSWORD=\u2026 in secrets\.env/);
    const shown = await panel.save('Sign in', 'p-1');
    assert.equal(shown.cls, 'result ok', shown.text);

    // The file and the upload hold the placeholders.
    const file = path.join(plansDir, 'Sign-in.json');
    const plan = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(stripLocators(plan.steps), want);
    const reported = await (await fetch(projects + '/__standin/reported')).json();
    assert.equal(reported.created_plans.length, 1);
    assert.equal(reported.created_plans[0].project_id, 'p-1');
    assert.deepEqual(reported.created_plans[0].plan.steps, plan.steps);
    // While recording, the page itself sent the real values to the site.
    assert.deepEqual(site.logins, [{ user: 'ada', pin: PIN, token: TOKEN, tier: TIER, password: PASSWORD }]);

    // What content scripts sent: the password and the PIN never; the token and the tier only before they were locked.
    const heard = await panel.read('heard');
    const before = heard.slice(0, heardBeforeLock);
    const after = heard.slice(heardBeforeLock);
    const records = (list) => list.map((m) => JSON.parse(m)).filter((m) => m.type === 'record').map((m) => m.step.value || '');
    assert.deepEqual(records(before), ['ada', '{{secret:SECURITY_PIN}}', TOKEN, TIER, '{{secret:LOGIN_PASSWORD}}']);
    assert.deepEqual(records(after), ['{{secret:PLAN_TIER}}', '{{secret:PLAN_TIER}}', '{{secret:API_TOKEN}}\uE007', WELCOME]);
    for (const m of heard) for (const v of [PASSWORD, PIN]) assert.ok(!m.includes(v), 'a message holds ' + v + ': ' + m);
    for (const m of after) for (const v of [TOKEN, TIER]) assert.ok(!m.includes(v), 'a message after the lock holds ' + v + ': ' + m);

    const stored = await panel.read('stored');
    const panelTextAfterSave = await panel.read('text');
    await browser.stop();

    const captured = [];
    for (const row of REPLAYS) {
      await t.test(row.name, async () => {
        site.logins = [];
        const run = await runProcess(settings.smokeRun, [file], { env: Object.assign(withoutSecrets(process.env), row.env) });
        captured.push({ name: 'smoke-run (' + row.name + ')', text: run.stdout + run.stderr });
        assert.equal(run.code, row.passes ? 0 : 1, run.stdout + run.stderr);
        const result = JSON.parse(run.stdout.trim().split('\n').pop());
        assert.equal(result.all_passed, row.passes, JSON.stringify(result.errors));
        assert.deepEqual(site.logins, [row.login]);
        if (row.passes) {
          assert.equal(result.passed, want.length);
        } else {
          assert.equal(result.step_results[5].ok, false);
          assert.equal(result.step_results[5].error, MISSING_PASSWORD);
          assert.equal(result.errors[0], 'Step 6 (type): ' + MISSING_PASSWORD);
          // The site refused the sign-in, so the welcome is not there to check.
          assert.deepEqual(result.errors.map((e) => e.split(' (')[0]), ['Step 6', 'Step 10']);
        }
      });
    }

    // Nothing the test captured holds a value.
    captured.push(
      { name: 'training-server console', text: server.output() },
      { name: 'projects stand-in console', text: standin.output.join('') },
      { name: 'uploads', text: JSON.stringify(reported) },
      { name: 'messages from content scripts after the locks', text: after.join('\n') },
      { name: 'extension session storage', text: stored },
      { name: 'side panel', text: panelText + panelTextAfterSave },
      ...filesUnder(plansDir).map((f) => ({ name: 'plan file ' + f.name, text: f.text })),
      ...filesUnder(path.join(work, 'profile', 'Default', 'Local Extension Settings', extensionId(settings.extensionDir)))
        .map((f) => ({ name: 'extension storage on disk ' + f.name, text: f.text })));
    assert.ok(captured.some((c) => c.name.startsWith('plan file ') && c.text.includes('{{secret:LOGIN_PASSWORD}}')));
    const trainingConsole = captured.find((c) => c.name === 'training-server console').text;
    assert.ok(trainingConsole.includes('Recorded step #6: type'), trainingConsole);
    for (const c of captured) {
      for (const [what, value] of Object.entries(VALUES)) assert.ok(!c.text.includes(value), c.name + ' holds the ' + what);
    }
  });
