// The pages of tests/heal_pages as a site: a page as recorded, served at `path` in the release the test
// chooses (`site.change`), and every click the page reports. The replay engine's own tables serve the
// same pages.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const settings = require('./settings.js');
const { listenOnLoopback } = require('./loopback.js');
const { startTrainingServer } = require('./processes.js');
const { startRecording } = require('./recorder_browser.js');

const PAGES = path.join(settings.root, 'tests', 'heal_pages');

// The page and its list of changes; `changed(name)` is the page after that change: its `from` replaced by
// its `to`, or each of its `edits` in turn.
function healPages(page, changes) {
  const original = fs.readFileSync(path.join(PAGES, page), 'utf8');
  const list = JSON.parse(fs.readFileSync(path.join(PAGES, changes), 'utf8'));
  const edit = (text, e) => {
    assert.ok(text.includes(e.from), e.from);
    return text.replace(e.from, () => e.to);
  };
  return {
    changes: list,
    changed(name) {
      const c = list.find((x) => x.change === name);
      if (!c) throw new Error('no change named ' + name);
      let text = c.from === undefined ? original : edit(original, c);
      for (const e of c.edits || []) text = edit(text, e);
      return text;
    },
  };
}

// Serves the pages at `where` in the release `site.change` names, and keeps the clicks they post.
function startSite(pages, where) {
  const site = { change: 'unchanged', clicks: [] };
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === where) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pages.changed(site.change));
    } else if (req.method === 'POST' && req.url === '/clicks') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        site.clicks.push(body);
        res.writeHead(204);
        res.end();
      });
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return listenOnLoopback(server, site);
}

// The pages served at `where`, the real training server and the recorder's browser recording, its page
// showing the pages as recorded; all of it stops with the test of `workspace` (support/workspace.js).
async function startRecordingOn(workspace, pages, where) {
  const site = await startSite(pages, where);
  workspace.defer(site.close);
  const server = await startTrainingServer('real', { plansDir: workspace.plansDir, env: {} });
  workspace.defer(server.stop);
  const browser = await startRecording(workspace, server.url);
  await browser.page.show();
  await browser.session.navigate(site.url + where);
  return { site, browser };
}

// Clicks are posted by the page as it is clicked; a run may end before the last one is read.
async function settled(done) {
  const end = Date.now() + 5000;
  while (!done() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
}

module.exports = { healPages, startSite, startRecordingOn, settled };
