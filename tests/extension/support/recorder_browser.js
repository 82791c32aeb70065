// Chromium with the unpacked recorder, and the side panel opened as a page of its own window so that a
// test can press its buttons. The recorded page stays the active tab of the first window, which is the
// tab that screenshot questions capture.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const settings = require('./settings.js');
const { extensionId } = require('./extension_id.js');
const { isExecutable } = require('./processes.js');
const { startBrowser, KEYS } = require('./webdriver.js');

// The flags this machine's Chromium needs, with a fresh profile and the recorder loaded unpacked.
// Debian's Chromium honours --load-extension as it is; branded Google Chrome 137+ ignores it.
function chromiumArgs(profileDir) {
  return [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--window-size=1280,900',
    '--user-data-dir=' + profileDir,
    '--load-extension=' + settings.extensionDir,
  ];
}

// Why the browser tests cannot run here, or ''.
function browserMissing(extra) {
  const tools = Object.assign({ chromium: settings.chromium, chromedriver: settings.chromedriver }, extra || {});
  const missing = Object.entries(tools).filter(([, file]) => !isExecutable(file)).map(([name, file]) => name + ' (' + file + ')');
  return missing.length ? 'not available: ' + missing.join(', ') : '';
}

// Reads of the panel's state; all changes to it go through clicks and key presses.
const PANEL = {
  serverClass: "return document.getElementById('server-status').className",
  mode: "return document.getElementById('mode').textContent",
  stepCount: "return document.querySelectorAll('#step-list li.step').length",
  saveResult: "const r = document.getElementById('save-result'); return {cls: r.className, text: r.textContent}",
  descriptions: "return Array.from(document.querySelectorAll('#step-list .desc'), (d) => d.textContent)",
  // Each step's shown value ('' when it has none) and its lock (null when it has none).
  values: "return Array.from(document.querySelectorAll('#step-list li.step'), (li) => { const v = li.querySelector('.value'); " +
    "return v ? v.textContent.replace(/^ = /, '') : ''; })",
  locks: "return Array.from(document.querySelectorAll('#step-list li.step'), (li) => { const b = li.querySelector('button.lock'); " +
    "return b ? {pressed: b.getAttribute('aria-pressed') === 'true', disabled: b.disabled} : null; })",
  secrets: "const s = document.getElementById('secrets'); return s.hidden ? [] : " +
    "Array.from(s.querySelectorAll('input.secret-name'), (i) => i.value)",
  // What the extension keeps for the session (chrome.storage.session), as text.
  stored: 'return chrome.storage.session.get(null).then((v) => JSON.stringify(v))',
  // Every message that the extension's pages hear from content scripts since watchMessages, as text.
  heard: 'return (window.__heardMessages || []).slice()',
  text: 'return document.body.innerText',
};

async function startRecorderBrowser(workDir) {
  const browser = await startBrowser({
    chromedriver: settings.chromedriver,
    chromium: settings.chromium,
    args: chromiumArgs(path.join(workDir, 'profile')),
  });
  const s = browser.session;
  const id = extensionId(settings.extensionDir);
  const pageWindow = await s.windowHandle();
  const panelWindow = await s.newWindow();

  const panel = {
    origin: 'chrome-extension://' + id,
    async show() { await s.switchToWindow(panelWindow); },
    read(script) { return s.script(PANEL[script]); },
    // Points the panel at the test's server through its address field, as a person would.
    async connect(serverUrl) {
      await s.switchToWindow(panelWindow);
      await s.navigate('chrome-extension://' + id + '/panel.html');
      await s.click('.settings summary');
      await s.click('#server-url');
      await s.keys('a', [KEYS.CONTROL]);
      await s.keys(serverUrl + KEYS.ENTER);
      await s.click('.settings summary');
      // A loaded machine can take a while to start the server and the panel's first check of it.
      await s.waitFor('the panel to reach the server', async () => (await panel.read('serverClass')) === 'server ok', 45000);
    },
    async press(button, mode) {
      await s.switchToWindow(panelWindow);
      await s.click(button);
      if (mode) await s.waitFor('the panel to show ' + mode, async () => (await panel.read('mode')) === mode);
    },
    // Keeps every message that content scripts send to the extension (the service worker hears the same).
    async watchMessages() {
      await s.switchToWindow(panelWindow);
      await s.script('window.__heardMessages = []; chrome.runtime.onMessage.addListener((m, sender) => { ' +
        'if (sender.tab) window.__heardMessages.push(JSON.stringify(m)); });');
    },
    // Presses the lock of the step at `position` (1-based) and waits for it to show `pressed`.
    async lock(position, pressed) {
      await s.switchToWindow(panelWindow);
      await s.click('#step-list li.step:nth-child(' + position + ') button.lock');
      await s.waitFor('the lock of step ' + position, async () => {
        const l = (await panel.read('locks'))[position - 1];
        return l && l.pressed === pressed;
      });
    },
    // Edits a secret's name in the list of secrets the plan needs.
    async renameSecret(from, to) {
      await s.switchToWindow(panelWindow);
      const names = await panel.read('secrets');
      const at = names.indexOf(from);
      if (at < 0) throw new Error('no secret ' + from + ' in ' + JSON.stringify(names));
      const input = '#secret-list li:nth-child(' + (at + 1) + ') input.secret-name';
      await s.click(input);
      await s.keys('a', [KEYS.CONTROL]);
      await s.keys(to + KEYS.ENTER);
    },
    async waitForSteps(count) {
      await s.switchToWindow(panelWindow);
      await s.waitFor(count + ' steps in the panel', async () => (await panel.read('stepCount')) === count || null);
    },
    async save(name, projectId) {
      await s.switchToWindow(panelWindow);
      await s.click('#plan-name');
      await s.keys(name);
      if (projectId) {
        await s.click('#project-id');
        await s.keys(projectId);
      }
      await s.click('#save');
      return s.waitFor('the save result', async () => {
        const r = await panel.read('saveResult');
        return r.cls !== 'result' ? r : null;
      });
    },
    async screenshot(file) {
      await s.switchToWindow(panelWindow);
      await s.setWindowRect({ width: 460, height: 1080 });
      fs.writeFileSync(file, Buffer.from(await s.screenshot(), 'base64'));
    },
  };

  const page = {
    async show() { await s.switchToWindow(pageWindow); },
    // The recorder's palette shortcut, pressed in the page.
    async openPalette() { await s.keys('k', [KEYS.CONTROL, KEYS.SHIFT]); },
  };

  return { session: s, panel, page, stop: browser.stop };
}

// The recorder's browser of a test workspace (support/workspace.js), its panel pointed at the training
// server and recording; the browser stops with the test.
async function startRecording(workspace, serverUrl) {
  const browser = await startRecorderBrowser(workspace.work);
  workspace.defer(browser.stop);
  await browser.panel.connect(serverUrl);
  await browser.panel.press('#record', 'Recording');
  return browser;
}

module.exports = { startRecorderBrowser, startRecording, browserMissing, extensionId, chromiumArgs };
