// Child programs of the tests: started, read until they say they are ready, stopped by their own pid.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const settings = require('./settings.js');
const { extensionId } = require('./extension_id.js');
const { startFakeTrainingServer } = require('./fake_training_server.js');

const READY_LIMIT_MS = 60000;
const OUTSIDE_SETTINGS = ['ANTHROPIC_API_KEY', 'ANTHROPIC_BASE_URL', 'PROJECTS_API_URL', 'AGENT_API_KEY', 'SMOKE_TEST_PROJECT_ID'];

// Starts a program and resolves once a line of its standard output matches `ready`.
function startProcess(file, args, options) {
  const opts = options || {};
  const child = spawn(file, args, { env: opts.env || process.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => { exited = { code, signal }; resolve(exited); }));
  child.stderr.on('data', (d) => output.push(String(d)));

  const stop = async () => {
    if (exited) return exited;
    child.kill('SIGTERM');
    const killer = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 5000);
    const result = await exit;
    clearTimeout(killer);
    return result;
  };

  return new Promise((resolve, reject) => {
    let buffered = '';
    let done = false;
    const guard = setTimeout(() => {
      if (done) return;
      done = true;
      stop();
      reject(new Error(file + ' did not get ready; its output:\n' + output.join('')));
    }, opts.readyLimitMs || READY_LIMIT_MS);
    child.stdout.on('data', (d) => {
      output.push(String(d));
      buffered += String(d);
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        const m = done ? null : opts.ready.exec(line);
        if (m) {
          done = true;
          clearTimeout(guard);
          resolve({ match: m, pid: child.pid, output, stop });
        }
      }
    });
    child.on('error', (e) => {
      if (done) return;
      done = true;
      clearTimeout(guard);
      reject(e);
    });
    exit.then((r) => {
      if (done) return;
      done = true;
      clearTimeout(guard);
      reject(new Error(file + ' ended before it was ready (' + JSON.stringify(r) + '):\n' + output.join('')));
    });
  });
}

// Runs a program to its end.
function runProcess(file, args, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env: (options && options.env) || process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch (e) {
    return false;
  }
}

// Why a test against the real training server cannot run, or '' when it can.
function realServerMissing() {
  return isExecutable(settings.trainingServer) ? ''
    : 'training-server not built: no executable at ' + settings.trainingServer + ' (set TRAINING_SERVER_BIN to use another)';
}

// The training server of a test: the fake in this process, or the real program as a child.
// `requests` (what the server received) is known for the fake only.
async function startTrainingServer(kind, options) {
  const { plansDir } = options;
  // The extension under test may be a changed copy with a key of its own (RECORDER_EXTENSION_DIR).
  const env = Object.assign({ SMOKE_TRAINING_EXTENSION_IDS: extensionId(settings.extensionDir) }, options.env);
  if (kind === 'fake') {
    const s = await startFakeTrainingServer({ plansDir, env: Object.assign({}, env) });
    return { kind, port: s.port, url: s.url, requests: s.requests, stop: s.close, output: () => '' };
  }
  // Only what the test gives reaches the server, never the developer's own keys or projects.
  const childEnv = Object.assign({}, process.env);
  for (const k of OUTSIDE_SETTINGS) delete childEnv[k];
  const p = await startProcess(settings.trainingServer, ['--port', '0', '--plans-dir', plansDir], {
    env: Object.assign(childEnv, env),
    ready: /^port (\d+)\s*$/,
  });
  const port = Number(p.match[1]);
  return { kind, port, url: 'http://127.0.0.1:' + port, requests: null, stop: p.stop, output: () => p.output.join('') };
}

// Replays a plan file with smoke-run (writing the reviewed copy to `healedCopy` when given) and reads its
// one line of result.
async function replayPlan(file, healedCopy) {
  const args = healedCopy ? ['--write-healed', healedCopy, file] : [file];
  const run = await runProcess(settings.smokeRun, args);
  const lines = run.stdout.trim().split('\n');
  assert.equal(lines.length, 1, run.stdout + run.stderr);
  return { code: run.code, stderr: run.stderr, result: JSON.parse(lines[0]) };
}

module.exports = { startProcess, runProcess, replayPlan, isExecutable, realServerMissing, startTrainingServer };
