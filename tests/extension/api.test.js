'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const { createClient, normalizeServerUrl, DEFAULT_SERVER } = require('../../extension/lib/api.js');
const { startFakeTrainingServer } = require('./support/fake_training_server.js');

// A plans directory removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'recorder-api-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A port that nothing listens on: bound by the OS, then released.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A projects server that accepts plan uploads and remembers them.
function startProjectsServer(status, answer) {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, key: req.headers['x-agent-key'], body: JSON.parse(body) });
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port, received, close: () => new Promise((d) => server.close(d)),
  })));
}

test('server addresses are loopback HTTP origins only', () => {
  const cases = [
    ['http://127.0.0.1:9876', 'http://127.0.0.1:9876'],
    [' http://localhost:5000/ ', 'http://localhost:5000'],
    ['http://127.0.0.1', 'http://127.0.0.1'],
    ['https://127.0.0.1:9876', null],
    ['http://example.com:9876', null],
    ['http://192.168.1.2:9876', null],
    ['http://127.0.0.1:9876/api', null],
    ['http://user:pw@127.0.0.1:9876', null],
    ['not a url', null],
    ['', null],
  ];
  for (const [input, want] of cases) assert.equal(normalizeServerUrl(input), want, input);
  assert.equal(createClient('http://evil.example').base, DEFAULT_SERVER);
});

test('record, status and save reach the server as JSON and read its answers', async (t) => {
  const dir = tempDir(t);
  const server = await startFakeTrainingServer({ plansDir: dir, env: {} });
  try {
    const client = createClient(server.url);
    const first = { action: 'navigate', url: 'http://127.0.0.1:1/app/', description: 'Open the app' };
    const second = { action: 'click', selector: '#go', description: "Click the 'Go' button" };
    assert.deepEqual(await client.record(first), { ok: true, count: 1 });
    assert.deepEqual(await client.record(second), { ok: true, count: 2 });
    assert.deepEqual(await client.status(), { ok: true, stepsRecorded: 2, savedPlans: [] });

    const saved = await client.save({ name: 'Checkout', steps: [second], base_url: 'http://127.0.0.1:1' });
    assert.deepEqual(saved, { ok: true, file: path.join(dir, 'Checkout.json'), steps: 1, apiPlanId: null });

    const posts = server.requests.filter((r) => r.method === 'POST');
    assert.deepEqual(posts.map((r) => r.path), ['/record', '/record', '/save']);
    for (const r of posts) assert.equal(r.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(posts[0].body), first);
    assert.deepEqual(JSON.parse(posts[2].body), { name: 'Checkout', steps: [second], base_url: 'http://127.0.0.1:1' });
    assert.deepEqual(JSON.parse(fs.readFileSync(saved.file, 'utf8')).steps, [second]);
  } finally {
    await server.close();
  }
});

test('a save with a project returns the id the projects server gave the upload', async (t) => {
  const projects = await startProjectsServer(201, { id: 'plan-7' });
  const server = await startFakeTrainingServer({ plansDir: tempDir(t), env: { PROJECTS_API_URL: projects.url, AGENT_API_KEY: 'k1' } });
  try {
    const steps = [{ action: 'note', description: 'n' }];
    const r = await createClient(server.url).save({ name: 'Up', steps, project_id: 'p-1', base_url: 'http://127.0.0.1:1' });
    assert.equal(r.ok, true);
    assert.equal(r.apiPlanId, 'plan-7');
    assert.deepEqual(projects.received, [{
      method: 'POST', url: '/api/v1/projects/p-1/smoke-test/plans', key: 'k1',
      body: { name: 'Up', steps, base_url: 'http://127.0.0.1:1' },
    }]);
  } finally {
    await server.close();
    await projects.close();
  }
});

test('screenshot questions pass the image, prompt and context, and report the server error text', async (t) => {
  const server = await startFakeTrainingServer({ plansDir: tempDir(t), env: {} });
  try {
    const client = createClient(server.url);
    const r = await client.screenshot('iVBORw0KGgo=', 'What is the name?', 'Order form - Sample Shop');
    assert.deepEqual(r, { ok: false, reachable: true, status: 500, error: 'ANTHROPIC_API_KEY not set' });
    const noImage = await client.screenshot('', 'q', '');
    assert.equal(noImage.status, 400);
    assert.equal(noImage.error, 'No image provided');
    const bodies = server.requests.filter((q) => q.path === '/screenshot').map((q) => JSON.parse(q.body));
    assert.deepEqual(bodies, [
      { image_base64: 'iVBORw0KGgo=', prompt: 'What is the name?', context: 'Order form - Sample Shop' },
      { image_base64: '', prompt: 'q' },
    ]);
  } finally {
    await server.close();
  }
});

test('a server that is not running gives the message the panel shows', async () => {
  const port = await closedPort();
  const client = createClient('http://127.0.0.1:' + port);
  for (const r of [await client.status(), await client.record({ action: 'note' }), await client.save({ steps: [] })]) {
    assert.equal(r.ok, false);
    assert.equal(r.reachable, false);
    assert.match(r.error, new RegExp('not running at http://127\\.0\\.0\\.1:' + port));
    assert.match(r.error, /smoke-test-agent --train/);
  }
});
