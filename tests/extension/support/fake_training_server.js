// A stand-in for the agent's training server with the same five routes, CORS hook, plan files and upload,
// used until (and beside) the real `training-server` program. It records every request it receives.
//
//   node tests/extension/support/fake_training_server.js --port 0 --plans-dir DIR   (prints "port N")
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
};
const ROUTES = { '/record': 'POST', '/save': 'POST', '/screenshot': 'POST', '/status': 'GET', '/plans': 'GET' };
const SCREENSHOT_SYSTEM = 'You are a QA test assistant for Velmora. You are looking at a screenshot of a web application. ' +
  'The user needs you to analyze the screen and provide an appropriate answer or value to fill in a form field.\n\n' +
  'Be concise and provide ONLY the answer text, nothing else. If there are multiple fields visible, focus on the one the user asks about.';
const DEFAULT_PROMPT = 'Analyze this screenshot and provide the answer to fill in.';
const MODEL = 'claude-sonnet-4-20250514';
// The recorder's id, fixed by the key in extension/manifest.json.
const RECORDER_ID = 'kdfcfhifocghadnpekabodmdbccemiai';

function asciiEscape(text) {
  return text.replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

// The one-line answer form: ", " between members and elements, ": " after keys, ASCII only.
function oneLine(value) {
  if (Array.isArray(value)) return '[' + value.map(oneLine).join(', ') + ']';
  if (value !== null && typeof value === 'object') {
    return '{' + Object.entries(value).map(([k, v]) => asciiEscape(JSON.stringify(k)) + ': ' + oneLine(v)).join(', ') + '}';
  }
  return asciiEscape(JSON.stringify(value));
}

function planFileText(plan) {
  return asciiEscape(JSON.stringify(plan, null, 2));
}

function sanitizeName(name) {
  return String(name).replace(/[^\p{L}\p{N}_-]/gu, '-');
}

function isPresent(v) {
  if (v === undefined || v === null || v === false || v === 0 || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}

function timestamp(date) {
  const iso = date.toISOString().replace('Z', '');
  const [whole, ms] = iso.split('.');
  return ms === '000' ? whole : whole + '.' + ms + '000';
}

function listPlanFiles(dir) {
  try {
    return fs.readdirSync(dir, { withFileTypes: true }).filter((e) => e.isFile() && e.name.endsWith('.json')).map((e) => e.name);
  } catch (e) {
    return [];
  }
}

function startFakeTrainingServer(options) {
  const opts = options || {};
  const plansDir = opts.plansDir;
  const env = opts.env || process.env;
  const apiKey = env.ANTHROPIC_API_KEY || '';
  const otherIds = String(env.SMOKE_TRAINING_EXTENSION_IDS || '').split(',').map((id) => id.trim()).filter(Boolean);
  const allowedOrigins = [RECORDER_ID].concat(otherIds).map((id) => 'chrome-extension://' + id);
  const steps = [];
  const requests = [];
  let port = 0;

  function reply(res, status, body, withCors) {
    const headers = { 'Content-Type': 'application/json; charset=utf-8' };
    if (withCors !== false) Object.assign(headers, CORS);
    res.writeHead(status, headers);
    res.end(body === undefined ? '' : oneLine(body));
  }

  function fail(res, status, text) {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(text);
  }

  async function upload(projectId, name, planSteps, baseUrl) {
    const base = env.PROJECTS_API_URL || 'https://projects.invalid';
    const r = await fetch(base + '/api/v1/projects/' + encodeURIComponent(String(projectId)) + '/smoke-test/plans', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Agent-Key': env.AGENT_API_KEY || '' },
      body: JSON.stringify({ name, steps: planSteps, base_url: baseUrl === undefined ? null : baseUrl }),
      signal: AbortSignal.timeout(15000),
    });
    if (r.status < 200 || r.status > 299) throw new Error('HTTP ' + r.status);
    const answer = JSON.parse(await r.text());
    return answer && answer.id !== undefined ? answer.id : null;
  }

  async function save(body) {
    const name = sanitizeName(body.name === undefined ? 'untitled' : body.name);
    const planSteps = body.steps === undefined ? steps.slice() : body.steps;
    const project = 'project_id' in body ? body.project_id : env.SMOKE_TEST_PROJECT_ID || '';
    const file = path.join(plansDir, name + '.json');
    fs.writeFileSync(file, planFileText({ name, steps: planSteps, project_id: project, created_at: timestamp(new Date()) }));
    let apiPlanId = null;
    if (isPresent(project)) {
      try {
        apiPlanId = await upload(project, name, planSteps, body.base_url);
      } catch (e) {
        apiPlanId = null;
      }
    }
    return { ok: true, file, steps: Array.isArray(planSteps) ? planSteps.length : 0, api_plan_id: apiPlanId };
  }

  async function screenshot(body) {
    const image = body.image_base64 === undefined ? '' : body.image_base64;
    if (!isPresent(image)) return [400, { error: 'No image provided' }];
    if (!apiKey) return [500, { error: 'ANTHROPIC_API_KEY not set' }];
    let system = SCREENSHOT_SYSTEM;
    if (isPresent(body.context)) system += '\n\nPage context: ' + body.context;
    try {
      const r = await fetch((env.ANTHROPIC_BASE_URL || 'https://api.anthropic.com') + '/v1/messages', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'x-api-key': apiKey, 'anthropic-version': '2023-06-01' },
        body: JSON.stringify({
          model: MODEL,
          max_tokens: 1024,
          system,
          messages: [{ role: 'user', content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: image } },
            { type: 'text', text: body.prompt === undefined ? DEFAULT_PROMPT : body.prompt },
          ] }],
        }),
      });
      const data = await r.json();
      if (!r.ok) throw new Error('LLM status ' + r.status);
      return [200, { answer: String(data.content[0].text).trim() }];
    } catch (e) {
      return [500, { error: String(e.message || e) }];
    }
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://x');
      requests.push({ method: req.method, path: url.pathname, headers: req.headers, body: raw });

      // Only the recorder (and extensions named in SMOKE_TRAINING_EXTENSION_IDS) may call: web pages,
      // other extensions and rebinding host names are refused.
      const origin = req.headers.origin;
      if (origin !== undefined && !allowedOrigins.includes(origin)) return fail(res, 403, 'Forbidden origin');
      const host = req.headers.host;
      if (host !== '127.0.0.1:' + port && host !== 'localhost:' + port) return fail(res, 403, 'Forbidden host');

      if (req.method === 'OPTIONS') return reply(res, 200);
      const route = ROUTES[url.pathname];
      if (!route) return fail(res, 404, 'Not Found');
      if (route !== req.method) return fail(res, 405, 'Method Not Allowed');

      try {
        if (url.pathname === '/status') {
          return reply(res, 200, { status: 'training', steps_recorded: steps.length, saved_plans: listPlanFiles(plansDir).map((n) => n.slice(0, -5)) });
        }
        if (url.pathname === '/plans') {
          const out = [];
          for (const n of listPlanFiles(plansDir).sort()) {
            try {
              const p = JSON.parse(fs.readFileSync(path.join(plansDir, n), 'utf8'));
              if (p === null || typeof p !== 'object' || Array.isArray(p)) continue;
              if (p.steps === null || typeof p.steps === 'number' || typeof p.steps === 'boolean') continue;
              out.push({ name: 'name' in p ? p.name : n.slice(0, -5), steps: p.steps === undefined ? 0 : p.steps.length, created_at: 'created_at' in p ? p.created_at : '' });
            } catch (e) {
              // unreadable plan files are left out
            }
          }
          return reply(res, 200, out);
        }
        const body = JSON.parse(raw);
        if (url.pathname === '/record') {
          steps.push(body);
          return reply(res, 200, { ok: true, count: steps.length });
        }
        if (url.pathname === '/save') return reply(res, 200, await save(body));
        const [status, answer] = await screenshot(body);
        return reply(res, status, answer);
      } catch (e) {
        return fail(res, 500, 'Internal Server Error');
      }
    });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port || 0, '127.0.0.1', () => {
      port = server.address().port;
      resolve({
        port,
        url: 'http://127.0.0.1:' + port,
        steps,
        requests,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
      });
    });
  });
}

module.exports = { startFakeTrainingServer, sanitizeName, planFileText, oneLine };

if (require.main === module) {
  const args = process.argv.slice(2);
  const value = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const plansDir = value('--plans-dir');
  if (!plansDir) {
    process.stderr.write('usage: fake_training_server.js --port N --plans-dir DIR\n');
    process.exit(2);
  }
  fs.mkdirSync(plansDir, { recursive: true });
  startFakeTrainingServer({ port: Number(value('--port') || 0), plansDir }).then((s) => {
    process.stdout.write('port ' + s.port + '\n');
  });
}
