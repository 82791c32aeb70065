// Side panel: shows the recording session kept by the service worker and sends the person's commands to it.
(function () {
  'use strict';
  const Steps = globalThis.RecorderSteps;
  const Api = globalThis.RecorderApi;
  const STATUS_EVERY_MS = 3000;

  const $ = (id) => document.getElementById(id);
  const ui = {
    server: $('server-status'),
    record: $('record'),
    pause: $('pause'),
    stop: $('stop'),
    mode: $('mode'),
    clear: $('clear'),
    list: $('step-list'),
    count: $('step-count'),
    empty: $('no-steps'),
    name: $('plan-name'),
    project: $('project-id'),
    save: $('save'),
    result: $('save-result'),
    serverUrl: $('server-url'),
    serverApply: $('server-apply'),
    serverUrlError: $('server-url-error'),
    secrets: $('secrets'),
    secretList: $('secret-list'),
  };

  const EMPTY = { mode: 'stopped', entries: [], lastSave: null, secretFields: {} };
  let session = Object.assign({}, EMPTY);
  let saving = false;
  let windowId;

  function send(message) {
    return chrome.runtime.sendMessage(message).catch((e) => ({ ok: false, error: String(e && e.message ? e.message : e) }));
  }

  const MODE_LABELS = { stopped: 'Stopped', recording: 'Recording', paused: 'Paused' };

  function renderControls() {
    const mode = session.mode;
    ui.mode.textContent = MODE_LABELS[mode] || mode;
    ui.mode.className = 'mode ' + mode;
    ui.record.disabled = mode === 'recording';
    ui.record.textContent = mode === 'paused' ? 'Resume' : 'Record';
    ui.pause.disabled = mode !== 'recording';
    ui.stop.disabled = mode === 'stopped';
    ui.clear.disabled = session.entries.length === 0 && !session.lastSave;
    ui.save.disabled = saving || session.entries.length === 0;
  }

  function stepItem(entry, index) {
    const li = document.createElement('li');
    li.className = 'step';
    li.dataset.id = String(entry.id);
    const desc = document.createElement('div');
    desc.className = 'desc';
    desc.textContent = entry.step.description || entry.step.action;
    const meta = document.createElement('div');
    meta.className = 'meta';
    const action = document.createElement('span');
    action.className = 'action';
    action.textContent = entry.step.action;
    meta.append(action, document.createTextNode(Steps.displayTarget(entry.step)));
    const value = Steps.displayValue(entry);
    if (value) {
      const v = document.createElement('span');
      v.className = 'value';
      v.textContent = ' = ' + value;
      meta.append(v);
    }
    const lock = lockButton(entry, index);
    if (lock) li.classList.add('has-lock');
    const fileNote = Steps.uploadNote(entry.step);
    if (fileNote) {
      const n = document.createElement('div');
      n.className = 'file-note';
      n.textContent = fileNote;
      meta.append(n);
    }
    if (entry.sent === false) {
      const u = document.createElement('div');
      u.className = 'unsent';
      u.textContent = 'not sent to the training server (it is still saved with the plan)';
      meta.append(u);
    }
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = '\u00D7';
    remove.title = 'Delete this step';
    remove.setAttribute('aria-label', 'Delete step ' + (index + 1));
    remove.addEventListener('click', () => send({ type: 'remove', id: entry.id }));
    li.append(desc, remove, meta);
    if (lock) li.append(lock);
    return li;
  }

  // The lock of a typed or chosen value: pressed, the field's value is recorded as a secret's placeholder.
  // A password field is always secret.
  function lockButton(entry, index) {
    const step = entry.step || {};
    if (!entry.field || (step.action !== 'type' && step.action !== 'select')) return null;
    const fields = session.secretFields || {};
    const on = Object.prototype.hasOwnProperty.call(fields, entry.field.key) || (entry.field.password && entry.sensitive);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'lock' + (on ? ' on' : '');
    b.textContent = on ? '\u{1F512}' : '\u{1F513}';
    b.setAttribute('aria-pressed', String(on));
    b.setAttribute('aria-label', 'Secret value of step ' + (index + 1));
    if (entry.field.password) {
      b.disabled = true;
      b.title = 'A password is always recorded as a secret';
    } else {
      b.title = on ? 'Record this field as typed again (placeholders already recorded stay)'
        : 'Keep this field secret: record a placeholder instead of its value';
      b.addEventListener('click', () => send({ type: 'secret', id: entry.id, on: !on }));
    }
    return b;
  }

  // The secrets the plan needs, each with its name to edit and where its value comes from on replay.
  let shownSecrets = '';
  function renderSecrets() {
    const names = Steps.secretsOf(session.entries.map((e) => e.step));
    const key = JSON.stringify(names);
    // A name being edited is not redrawn under the person's cursor.
    if (key === shownSecrets && ui.secretList.contains(document.activeElement)) return;
    shownSecrets = key;
    ui.secrets.hidden = names.length === 0;
    ui.secretList.textContent = '';
    for (const name of names) {
      const li = document.createElement('li');
      li.className = 'secret';
      const input = document.createElement('input');
      input.type = 'text';
      input.className = 'secret-name';
      input.value = name;
      input.spellcheck = false;
      input.autocomplete = 'off';
      input.setAttribute('aria-label', 'Name of the secret ' + name);
      const rename = () => {
        const to = Steps.secretNameFrom(input.value);
        if (!to) {
          input.value = name;
          return;
        }
        if (to !== name) send({ type: 'rename-secret', from: name, to });
        else input.value = name;
      };
      input.addEventListener('change', rename);
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') input.blur(); });
      const where = document.createElement('div');
      where.className = 'where';
      where.append('set ', code('SMOKE_SECRET_' + name), ' or ', code(name + '=\u2026'), ' in secrets.env');
      li.append(input, where);
      ui.secretList.appendChild(li);
    }
  }

  function renderSteps() {
    const atBottom = ui.list.lastElementChild === null ||
      window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
    ui.list.textContent = '';
    session.entries.forEach((e, i) => ui.list.appendChild(stepItem(e, i)));
    ui.count.textContent = String(session.entries.length);
    ui.empty.hidden = session.entries.length > 0;
    if (atBottom && ui.list.lastElementChild) ui.list.lastElementChild.scrollIntoView({ block: 'nearest' });
  }

  function code(text) {
    const c = document.createElement('code');
    c.textContent = text;
    return c;
  }

  function renderSave() {
    const r = session.lastSave;
    ui.result.textContent = '';
    ui.result.className = 'result';
    if (!r) return;
    if (!r.ok) {
      ui.result.className = 'result error';
      ui.result.textContent = 'Not saved: ' + r.error;
      return;
    }
    ui.result.className = 'result ok';
    const idText = r.apiPlanId === null || r.apiPlanId === undefined ? 'none' : String(r.apiPlanId);
    const why = r.apiPlanId !== null && r.apiPlanId !== undefined ? ''
      : r.projectId ? ' (the upload failed; see the training server log)' : ' (no project id, file only)';
    ui.result.append('Saved ', code(r.file), ' (' + plural(r.steps, 'step') + '). api_plan_id: ', code(idText), why);
  }

  function render() {
    renderControls();
    renderSteps();
    renderSecrets();
    renderSave();
  }

  function plural(n, word) {
    return n + ' ' + word + (n === 1 ? '' : 's');
  }

  function showServer(status) {
    if (status && status.ok) {
      ui.server.className = 'server ok';
      ui.server.textContent = 'Training server connected (' + plural(status.stepsRecorded, 'step') + ' received, ' +
        plural(status.savedPlans.length, 'plan') + ' saved).';
    } else if (status && status.reachable === false) {
      ui.server.className = 'server down';
      ui.server.textContent = status.error;
    } else {
      ui.server.className = 'server down';
      ui.server.textContent = 'The training server has a problem: ' + (status && status.error ? status.error : 'no answer');
    }
  }

  async function refreshStatus() {
    showServer(await send({ type: 'status' }));
  }

  async function loadSessionFromStorage() {
    const stored = await chrome.storage.session.get('session');
    session = Object.assign({}, EMPTY, stored.session || {});
    render();
  }

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === 'session' && changes.session) {
      session = Object.assign({}, EMPTY, changes.session.newValue || {});
      render();
    }
  });

  ui.record.addEventListener('click', () => send({ type: 'control', action: 'record', windowId }));
  ui.pause.addEventListener('click', () => send({ type: 'control', action: 'pause', windowId }));
  ui.stop.addEventListener('click', () => send({ type: 'control', action: 'stop', windowId }));
  // Unsaved steps are discarded only on a second click, while the button asks for it.
  let clearArmed = null;
  ui.clear.addEventListener('click', () => {
    if (session.entries.length && !session.lastSave && !clearArmed) {
      ui.clear.textContent = 'Discard ' + session.entries.length + ' unsaved steps?';
      clearArmed = setTimeout(() => { clearArmed = null; ui.clear.textContent = 'New plan'; }, 4000);
      return;
    }
    if (clearArmed) clearTimeout(clearArmed);
    clearArmed = null;
    ui.clear.textContent = 'New plan';
    send({ type: 'control', action: 'clear', windowId });
  });

  ui.save.addEventListener('click', async () => {
    saving = true;
    renderControls();
    ui.result.className = 'result';
    ui.result.textContent = 'Saving…';
    const r = await send({ type: 'save', name: ui.name.value, projectId: ui.project.value });
    saving = false;
    if (r && r.ok === false && !session.lastSave) {
      ui.result.className = 'result error';
      ui.result.textContent = 'Not saved: ' + r.error;
    }
    renderControls();
    refreshStatus();
  });

  for (const [input, key] of [[ui.name, 'planName'], [ui.project, 'projectId']]) {
    input.addEventListener('input', () => chrome.storage.local.set({ [key]: input.value }));
  }

  async function applyServerUrl() {
    const url = Api.normalizeServerUrl(ui.serverUrl.value);
    if (!url) {
      ui.serverUrlError.textContent = 'Use an address like http://127.0.0.1:9876 (the training server listens on this computer only).';
      return;
    }
    ui.serverUrlError.textContent = '';
    ui.serverUrl.value = url;
    await chrome.storage.local.set({ serverUrl: url });
    refreshStatus();
  }
  ui.serverApply.addEventListener('click', applyServerUrl);
  ui.serverUrl.addEventListener('keydown', (e) => { if (e.key === 'Enter') applyServerUrl(); });

  (async function start() {
    try {
      windowId = (await chrome.windows.getCurrent()).id;
    } catch (e) {
      windowId = undefined;
    }
    const local = await chrome.storage.local.get(['planName', 'projectId', 'serverUrl']);
    ui.name.value = local.planName || '';
    ui.project.value = local.projectId || '';
    ui.serverUrl.value = local.serverUrl || Api.DEFAULT_SERVER;
    await loadSessionFromStorage();
    refreshStatus();
    setInterval(refreshStatus, STATUS_EVERY_MS);
  })();
})();
