// Drives the engine's status page in headless Chromium (Debian's chromium through
// playwright-core), in the plan format of drive.js: chromium, userDataDir, screenshotDir,
// hostResolverRules, and visits, each {"name", "url", "token"}. A visit opens the page, gives it
// the token through its form when "token" is set, waits until the page shows the engine online
// and has refreshed a second time, then reads what the page shows and saves a screenshot of the
// whole page as <name>.png.
// Prints one JSON object {"visits": {name: record}, "failures": [...]}; exits 1 on a failure.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'node_modules', 'playwright-core'));

const STEP_TIMEOUT_MS = 20000;
const WHOLE_RUN_TIMEOUT_MS = 120000;

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const failures = [];

async function runVisit(context, visit) {
  const page = await context.newPage();
  const record = { console: [], pageErrors: [] };
  page.on('console', (m) => record.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (err) => record.pageErrors.push(String(err)));
  try {
    const response = await page.goto(visit.url, { timeout: STEP_TIMEOUT_MS });
    record.navigation = { status: response.status(), headers: response.headers() };
    if (visit.token) {
      await page.locator('#token-form').waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
      record.formShown = true;
      await page.fill('#token-input', visit.token);
      await page.click('#token-form button[type="submit"]');
    }
    await page.locator('#state.ok').waitFor({ timeout: STEP_TIMEOUT_MS });
    // The page refreshes itself: the time of its last refresh changes within a few seconds.
    const first = await page.textContent('#updated');
    await page.waitForFunction((before) => document.getElementById('updated').textContent !== before,
                               first, { timeout: STEP_TIMEOUT_MS });
    record.shown = await page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const counts = {};
      for (const cell of document.querySelectorAll('[id^="count-"]')) {
        counts[cell.id.slice('count-'.length)] = cell.textContent;
      }
      return {
        state: text('state'), engine: text('engine'), version: text('version'),
        port: text('port'), origins: text('origins'), token: text('token'), counts,
        refusals: [...document.querySelectorAll('#refusals tr')].map(
          (tr) => [...tr.children].map((td) => td.textContent)),
        formHidden: document.getElementById('token-form').hidden,
        tokenKept: sessionStorage.length > 0,
      };
    });
    record.screenshot = path.join(plan.screenshotDir, `${visit.name}.png`);
    await page.screenshot({ path: record.screenshot, fullPage: true });
  } catch (err) {
    failures.push(`${visit.name}: ${err.message}`);
    record.failure = err.message;
  }
  if (record.pageErrors.length) failures.push(`${visit.name}: uncaught page errors ${record.pageErrors}`);
  await page.close();
  return record;
}

async function main() {
  const watchdog = setTimeout(() => {
    process.stderr.write(`status_drive.js: gave up after ${WHOLE_RUN_TIMEOUT_MS} ms\n`);
    process.exit(3);
  }, WHOLE_RUN_TIMEOUT_MS);
  fs.mkdirSync(plan.screenshotDir, { recursive: true });
  const context = await chromium.launchPersistentContext(plan.userDataDir, {
    executablePath: plan.chromium,
    headless: true,
    chromiumSandbox: false,
    viewport: { width: 1000, height: 700 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--no-proxy-server',
      `--host-resolver-rules=${plan.hostResolverRules}`,
    ],
    timeout: 60000,
  });
  const visits = {};
  try {
    for (const visit of plan.visits) {
      visits[visit.name] = await runVisit(context, visit);
    }
  } finally {
    await context.close();
    clearTimeout(watchdog);
  }
  process.stdout.write(`${JSON.stringify({ visits, failures })}\n`);
  if (failures.length) {
    process.stderr.write(`status_drive.js: ${failures.join('\n')}\n`);
    process.exitCode = 1;
  }
}

main().catch((err) => {
  process.stderr.write(`status_drive.js: ${err.stack || err}\n`);
  process.exit(2);
});
