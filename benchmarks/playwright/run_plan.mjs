// The steps of a plan file written as a Playwright user would write them, without pauses, in the
// system Chromium (headless, the window size smoke-run uses). Prints one line of JSON like smoke-run's
// result: all_passed, passed, failed, errors, duration_ms (browser start to end), and where the time
// went: launch_ms (the browser), steps_ms (a page opened and the steps run), close_ms.
//
// Usage: node run_plan.mjs PLAN.json [CHROMIUM]
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [planFile, executablePath = '/usr/bin/chromium'] = process.argv.slice(2);
const plan = JSON.parse(readFileSync(planFile, 'utf8'));
const ELEMENT_WAIT = 10000;
const WAIT_STEP = 15000;

const collapse = (text) => text.replace(/\s+/g, ' ').trim();

async function runStep(page, step) {
  const target = () => page.locator(step.selector).first();
  switch (step.action) {
    case 'navigate':
      await page.goto(step.url);
      return;
    case 'click':
      await target().click({ timeout: ELEMENT_WAIT });
      return;
    case 'type':
      await target().fill(step.value ?? '', { timeout: ELEMENT_WAIT });
      return;
    case 'select':
      await target().selectOption(step.value, { timeout: ELEMENT_WAIT });
      return;
    case 'wait':
      await target().waitFor({ state: 'attached', timeout: WAIT_STEP });
      return;
    case 'assert':
      if ((step.check ?? 'visible') === 'visible') {
        await target().waitFor({ state: 'visible', timeout: ELEMENT_WAIT });
        return;
      }
      if (step.check === 'text') {
        const expected = collapse(step.value ?? '');
        const deadline = Date.now() + ELEMENT_WAIT;
        for (;;) {
          const text = await target().innerText({ timeout: Math.max(1, deadline - Date.now()) });
          if (!expected) {
            if (text.trim() !== '') return;
            throw new Error('the element has no text');
          }
          if (collapse(text).includes(expected)) return;
          if (Date.now() >= deadline) throw new Error(`expected the text to contain '${expected}'`);
          await page.waitForTimeout(100);
        }
      }
      throw new Error(`unknown check ${step.check}`);
    default:
      return;
  }
}

const started = Date.now();
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--window-size=1920,1080'],
});
const result = { plan: plan.name, total_steps: plan.steps.length, passed: 0, failed: 0, errors: [] };
result.launch_ms = Date.now() - started;
try {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  const stepsStarted = Date.now();
  let n = 0;
  for (const step of plan.steps) {
    ++n;
    try {
      await runStep(page, step);
      ++result.passed;
    } catch (e) {
      ++result.failed;
      result.errors.push(`Step ${n} (${step.action}): ${String(e.message).split('\n')[0]}`);
    }
  }
  result.steps_ms = Date.now() - stepsStarted;
} finally {
  const closing = Date.now();
  await browser.close();
  result.close_ms = Date.now() - closing;
}
result.all_passed = result.failed === 0;
result.duration_ms = Date.now() - started;
process.stdout.write(JSON.stringify(result) + '\n');
process.exitCode = result.all_passed ? 0 : 1;
