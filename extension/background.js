// Service worker: owns the recording session, talks to the training server, captures screenshots.
// It may be stopped at any time between events, so the session lives in chrome.storage.session.
importScripts('lib/steps.js', 'lib/session.js', 'lib/api.js');

const Steps = self.RecorderSteps;
const Session = self.RecorderSession;
const Api = self.RecorderApi;

const SESSION_KEY = 'session';
const CONTENT_FILES = ['lib/selector.js', 'lib/steps.js', 'content.js'];

function enablePanelOnIconClick() {
  if (chrome.sidePanel && chrome.sidePanel.setPanelBehavior) {
    chrome.sidePanel.setPanelBehavior({ openPanelOnActionClick: true }).catch(() => {});
  }
}
chrome.runtime.onInstalled.addListener(enablePanelOnIconClick);
chrome.runtime.onStartup.addListener(enablePanelOnIconClick);
enablePanelOnIconClick();

// Changes of the session run one after another, so that steps keep their order on the way to the
// server and no change is lost between a read and a write of the stored session.
let queue = Promise.resolve();
function serially(task) {
  const run = queue.then(task);
  queue = run.catch(() => {});
  return run;
}

async function loadSession() {
  const stored = await chrome.storage.session.get(SESSION_KEY);
  return Session.normalize(stored[SESSION_KEY]);
}

function storeSession(state) {
  return chrome.storage.session.set({ [SESSION_KEY]: state });
}

async function server() {
  const { serverUrl } = await chrome.storage.local.get('serverUrl');
  return Api.createClient(serverUrl || Api.DEFAULT_SERVER);
}

// Adds the step to the panel's list while recording and posts it to the server, after the switch_tab
// step that goes before it when it comes from another tab than the last step.
function recordStep(step, details) {
  return serially(async () => {
    const added = Session.addStep(await loadSession(), step, details);
    if (!added.entry) return { recorded: false, mode: added.state.mode };
    await storeSession(added.state);
    let result = { ok: true };
    for (const entry of added.added) {
      // The entry's step: a field marked secret meanwhile has its placeholder there, not what was typed.
      result = await (await server()).record(Steps.planOrder(entry.step));
      await storeSession(Session.markSent(await loadSession(), entry.id, result.ok));
    }
    return { recorded: true, sent: result.ok, error: result.ok ? undefined : result.error };
  });
}

async function activeWebTab(windowId) {
  const query = windowId === undefined ? { active: true, lastFocusedWindow: true } : { active: true, windowId };
  const [tab] = await chrome.tabs.query(query);
  return tab && Steps.isWebAddress(tab.url) ? tab : null;
}

// Tabs opened before the extension was loaded have no content script yet.
async function ensureContentScript(tabId) {
  try {
    await chrome.tabs.sendMessage(tabId, { type: 'ping' });
    return true;
  } catch (e) {
    try {
      await chrome.scripting.executeScript({ target: { tabId, allFrames: true }, files: CONTENT_FILES });
      return true;
    } catch (e2) {
      return false;
    }
  }
}

async function ensureContentScriptsEverywhere() {
  const tabs = await chrome.tabs.query({});
  await Promise.all(tabs.filter((t) => Steps.isWebAddress(t.url)).map((t) => ensureContentScript(t.id)));
}

// Content scripts send what the person does only while a recording runs, and send the placeholder for
// fields marked secret. They learn of a change before it is stored, so by the time the panel shows
// "Recording" (or a lock) every open page acts on it.
async function announce(state) {
  const tabs = await chrome.tabs.query({});
  const message = { type: 'mode-changed', mode: state.mode, secretFields: state.secretFields };
  await Promise.allSettled(tabs.filter((t) => Steps.isWebAddress(t.url)).map((t) => chrome.tabs.sendMessage(t.id, message)));
}

// A change of the secret fields or names: the pages learn of it first, then the panel.
function changeSecrets(change) {
  return serially(async () => {
    const after = change(await loadSession());
    await announce(after);
    await storeSession(after);
    return { ok: true, secrets: Session.secretsNeeded(after) };
  });
}

const TRANSITIONS = { record: Session.record, pause: Session.pause, stop: Session.stop, clear: Session.clear };

async function control(action, windowId) {
  const change = TRANSITIONS[action];
  if (!change) return { ok: false, error: 'unknown control ' + action };
  if (action === 'record') await ensureContentScriptsEverywhere();
  const fresh = await serially(async () => {
    const before = await loadSession();
    const after = change(before);
    await announce(after);
    await storeSession(after);
    return action === 'record' && before.mode === 'stopped' && before.entries.length === 0;
  });
  // A new plan starts where the person already is.
  if (fresh) {
    const tab = await activeWebTab(windowId);
    if (tab) await recordStep(Steps.navigateStep(tab.url), { pageUrl: tab.url, tabId: tab.id });
  }
  return { mode: (await loadSession()).mode };
}

function save(name, projectId) {
  return serially(async () => {
    const state = await loadSession();
    const body = Steps.saveBody(state.entries, name, projectId);
    const r = await (await server()).save(body);
    const result = r.ok
      ? { ok: true, file: r.file, steps: r.steps, apiPlanId: r.apiPlanId, projectId: body.project_id || '' }
      : { ok: false, error: r.error };
    const after = r.ok ? Session.saved(state, result) : Object.assign({}, state, { lastSave: result });
    await announce(after);
    await storeSession(after);
    return result;
  });
}

async function screenshotQuestion(tab, prompt, context) {
  let dataUrl;
  try {
    dataUrl = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' });
  } catch (e) {
    return { ok: false, error: 'Cannot capture the page: ' + (e && e.message ? e.message : e) };
  }
  const image = String(dataUrl).replace(/^data:image\/png;base64,/, '');
  return (await server()).screenshot(image, prompt, context);
}

chrome.webNavigation.onCommitted.addListener((details) => {
  if (!Steps.isRecordableNavigation(details)) return;
  recordStep(Steps.navigateStep(details.url), { pageUrl: details.url, tabId: details.tabId });
});

chrome.commands.onCommand.addListener(async (command, tab) => {
  if (command !== 'open-palette') return;
  const target = tab && Steps.isWebAddress(tab.url) ? tab : await activeWebTab();
  if (!target) return;
  // Every frame hears it; the one that has the focus opens the palette.
  if (await ensureContentScript(target.id)) chrome.tabs.sendMessage(target.id, { type: 'palette' }).catch(() => {});
});

// Pages (through the content script) may add steps and ask questions; only the extension's own pages
// (the side panel) may control, edit or save the recording.
const pageHandlers = {
  record: (m, sender) => recordStep(m.step, {
    sensitive: m.sensitive, field: m.field, pageUrl: sender.url || m.pageUrl, tabId: sender.tab && sender.tab.id,
  }),
  mode: async () => {
    const state = await loadSession();
    return { mode: state.mode, secretFields: state.secretFields };
  },
  screenshot: (m, sender) => screenshotQuestion(sender.tab, String(m.prompt || ''), String(m.context || '')),
  // A page may only make a field more secret, never less.
  'mark-secret': async (m) => {
    await changeSecrets((state) => Session.markField(state, m.field));
    const state = await loadSession();
    const key = m.field && m.field.key;
    return { ok: Boolean(key && state.secretFields[key]), name: key ? state.secretFields[key] || '' : '' };
  },
};
const panelHandlers = {
  mode: pageHandlers.mode,
  control: (m) => control(m.action, m.windowId),
  remove: (m) => serially(async () => storeSession(Session.removeStep(await loadSession(), m.id))),
  secret: (m) => changeSecrets((state) => Session.markSecret(state, m.id, Boolean(m.on))),
  'rename-secret': (m) => changeSecrets((state) => Session.renameSecret(state, String(m.from || ''), String(m.to || ''))),
  save: (m) => save(m.name, m.projectId),
  status: async () => (await server()).status(),
};

function isExtensionPage(sender) {
  return sender.id === chrome.runtime.id && typeof sender.url === 'string' && sender.url.startsWith(chrome.runtime.getURL(''));
}

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  const table = isExtensionPage(sender) ? panelHandlers : sender.tab ? pageHandlers : null;
  const handler = message && table && Object.prototype.hasOwnProperty.call(table, message.type) ? table[message.type] : null;
  if (!handler) return false;
  Promise.resolve()
    .then(() => handler(message, sender))
    .then((result) => sendResponse(result === undefined ? { ok: true } : result))
    .catch((e) => sendResponse({ ok: false, error: String(e && e.message ? e.message : e) }));
  return true;
});
