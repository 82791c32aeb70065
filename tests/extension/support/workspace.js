// The working folder of an end-to-end test, with an empty plans folder in it, and what the test's end
// undoes: every registered stop runs, last first, and the folder goes.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function testWorkspace(t, prefix) {
  const cleanup = [];
  t.after(async () => {
    for (const f of cleanup.reverse()) await f().catch(() => {});
  });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanup.push(async () => fs.rmSync(work, { recursive: true, force: true }));
  const plansDir = path.join(work, 'plans');
  fs.mkdirSync(plansDir);
  return { work, plansDir, defer: (stop) => cleanup.push(stop) };
}

module.exports = { testWorkspace };
