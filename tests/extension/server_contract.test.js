// What the recorder relies on from the training server, checked against the fake the extension tests use
// and, when it is built, against the real `training-server` program, so that the two cannot drift apart.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { startTrainingServer, realServerMissing } = require('./support/processes.js');

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-headers': 'Content-Type',
};
const EXTENSION_ORIGIN = 'chrome-extension://kdfcfhifocghadnpekabodmdbccemiai';
// A changed copy of the recorder a developer loads under another key, named in the server's setting.
const NAMED_ORIGIN = 'chrome-extension://' + 'b'.repeat(32);

function request(port, method, target, options) {
  const opts = options || {};
  const headers = Object.assign({ Host: '127.0.0.1:' + port }, opts.headers || {});
  if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    if (opts.body !== undefined) req.write(opts.body);
    req.end();
  });
}

const post = (port, target, body, headers) => request(port, 'POST', target, { body, headers: Object.assign({ Origin: EXTENSION_ORIGIN }, headers) });

async function stepsRecorded(port) {
  const r = await request(port, 'GET', '/status');
  return JSON.parse(r.body).steps_recorded;
}

function startProjectsServer() {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, key: req.headers['x-agent-key'], body: JSON.parse(body) });
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end('{"id": "plan-42", "approved": false}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port, received, close: () => new Promise((d) => server.close(d)),
  })));
}

for (const kind of ['fake', 'real']) {
  const skip = kind === 'real' ? realServerMissing() : '';
  test.describe(kind + ' training server', { skip: skip || false }, () => {
    let server;
    let projects;
    let plansDir;

    test.before(async () => {
      projects = await startProjectsServer();
      plansDir = fs.mkdtempSync(path.join(os.tmpdir(), 'recorder-contract-'));
      server = await startTrainingServer(kind, {
        plansDir,
        env: { PROJECTS_API_URL: projects.url, AGENT_API_KEY: 'agent-key', SMOKE_TRAINING_EXTENSION_IDS: 'b'.repeat(32) },
      });
    });
    test.after(async () => {
      if (server) await server.stop();
      if (projects) await projects.close();
      if (plansDir) fs.rmSync(plansDir, { recursive: true, force: true });
    });

    test('a preflight to any path is answered with the CORS headers', async () => {
      for (const target of ['/save', '/record', '/no-such-route']) {
        const r = await request(server.port, 'OPTIONS', target, {
          headers: { Origin: EXTENSION_ORIGIN, 'Access-Control-Request-Method': 'POST' },
        });
        assert.equal(r.status, 200, target);
        assert.equal(r.body, '', target);
        for (const [k, v] of Object.entries(CORS)) assert.equal(r.headers[k], v, target + ' ' + k);
      }
    });

    test('record counts the steps it keeps, in the one-line answer form', async () => {
      const before = await stepsRecorded(server.port);
      const r1 = await post(server.port, '/record', JSON.stringify({ action: 'click', selector: '#a', description: 'Click \u00e9' }));
      assert.equal(r1.status, 200);
      assert.match(r1.headers['content-type'], /^application\/json/);
      assert.equal(r1.headers['access-control-allow-origin'], '*');
      assert.equal(r1.body, '{"ok": true, "count": ' + (before + 1) + '}');
      const r2 = await post(server.port, '/record', JSON.stringify({ action: 'note', description: 'n' }));
      assert.equal(JSON.parse(r2.body).count, before + 2);
      assert.equal(await stepsRecorded(server.port), before + 2);
    });

    test('a body that is not JSON fails without CORS headers and records nothing', async () => {
      const before = await stepsRecorded(server.port);
      for (const body of ['', 'not json', '{"action":']) {
        const r = await post(server.port, '/record', body);
        assert.equal(r.status, 500, JSON.stringify(body));
        assert.equal(r.headers['access-control-allow-origin'], undefined);
      }
      assert.equal(await stepsRecorded(server.port), before);
    });

    test('web pages, other extensions and foreign host names are refused; the recorder and loopback names are served', async () => {
      const before = await stepsRecorded(server.port);
      const step = JSON.stringify({ action: 'note', description: 'from elsewhere' });
      const refused = [
        { Origin: 'https://evil.example' },
        { Origin: 'http://127.0.0.1:' + server.port },
        { Origin: 'null' },
        { Origin: 'chrome-extension://' + 'a'.repeat(32) },
        { Origin: 'chrome-extension://' },
        { Origin: EXTENSION_ORIGIN + 'a' },
        { Host: 'evil.example:' + server.port },
        { Host: 'rebound.example' },
      ];
      for (const headers of refused) {
        const r = await post(server.port, '/record', step, headers);
        assert.ok(r.status >= 400 && r.status < 500, JSON.stringify(headers) + ' got ' + r.status);
        if (headers.Origin) assert.equal(r.status, 403, JSON.stringify(headers));
      }
      assert.equal(await stepsRecorded(server.port), before);

      const served = [{}, { Host: 'localhost:' + server.port }, { Origin: NAMED_ORIGIN }];
      for (const headers of served) {
        const r = await post(server.port, '/record', step, headers);
        assert.equal(r.status, 200, JSON.stringify(headers));
      }
      const noOrigin = await request(server.port, 'GET', '/status');
      assert.equal(noOrigin.status, 200);
    });

    test('save writes the plan file under the cleaned name and answers its path', async () => {
      const steps = [{ action: 'navigate', url: 'http://127.0.0.1:1/app/', description: 'Open \u00e9' }];
      const r = await post(server.port, '/save', JSON.stringify({ name: 'Sign in/out 2.0', steps, project_id: '', base_url: 'http://127.0.0.1:1' }));
      assert.equal(r.status, 200);
      const file = path.join(plansDir, 'Sign-in-out-2-0.json');
      assert.deepEqual(JSON.parse(r.body), { ok: true, file, steps: 1, api_plan_id: null });
      const text = fs.readFileSync(file, 'utf8');
      assert.ok(text.startsWith('{\n  "name": "Sign-in-out-2-0",\n  "steps": [\n    {\n      "action": "navigate",\n'), text);
      assert.match(text, /"description": "Open \\u00e9"/);
      assert.match(text, /\n  "project_id": "",\n  "created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"\n}$/);
      assert.equal(projects.received.length, 0, 'no upload without a project');
    });

    test('save with a project uploads the plan with the base address and answers its id', async () => {
      const steps = [{ action: 'click', selector: '#go', description: 'Go' }];
      const r = await post(server.port, '/save', JSON.stringify({ name: 'Upload', steps, project_id: 'p-9', base_url: 'http://127.0.0.1:1' }));
      assert.equal(r.status, 200);
      assert.equal(JSON.parse(r.body).api_plan_id, 'plan-42');
      assert.deepEqual(projects.received, [{
        method: 'POST', url: '/api/v1/projects/p-9/smoke-test/plans', key: 'agent-key',
        body: { name: 'Upload', steps, base_url: 'http://127.0.0.1:1' },
      }]);
      assert.equal(JSON.parse(fs.readFileSync(path.join(plansDir, 'Upload.json'), 'utf8')).project_id, 'p-9');
    });

    test('a screenshot question without an image is refused with CORS headers', async () => {
      const r = await post(server.port, '/screenshot', JSON.stringify({ prompt: 'What?' }));
      assert.equal(r.status, 400);
      assert.equal(r.body, '{"error": "No image provided"}');
      assert.equal(r.headers['access-control-allow-origin'], '*');
    });

    test('paths and methods that are not served get 404 and 405 without CORS headers', async () => {
      const cases = [['GET', '/no-such-route', 404], ['POST', '/no-such-route', 404], ['GET', '/record', 405], ['POST', '/status', 405]];
      for (const [method, target, status] of cases) {
        const r = await request(server.port, method, target, { headers: { Origin: EXTENSION_ORIGIN } });
        assert.equal(r.status, status, method + ' ' + target);
        assert.equal(r.headers['access-control-allow-origin'], undefined, method + ' ' + target);
      }
    });
  });
}
