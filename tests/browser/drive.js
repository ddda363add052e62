// Drives the browser test's pages in headless Chromium: Debian's chromium, driven through
// playwright-core (which never downloads a browser of its own).
//
// Usage: node drive.js PLAN_FILE
// The plan is a JSON object:
//   chromium           the browser executable
//   userDataDir        a fresh, empty profile folder
//   screenshotDir      where each page's report (title, origins, result table) is saved as
//                      <visit name>.png
//   hostResolverRules  Chromium's --host-resolver-rules
//   visits             in order, each one of:
//     {"name", "kind": "page", "url"}  opens the page, waits for its result table to be done,
//         saves the screenshot and takes window.pageResults
//     {"name", "kind": "status", "url", "token"}  opens the engine's status page (status_visit.js)
//     {"name", "kind": "direct", "url", "fetches": [{"path", "method", "body"}], "sockets": [path]}
//         navigates to an engine URL itself, so that the document's origin is the one of that URL,
//         records the navigation's answer, then makes same-origin fetches and WebSockets from it
//     {"name", "kind": "form", "url", "form": {"action", "fields": [[name, value]]}}
//         opens the URL, then submits from that document a POST form with enctype text/plain
//         (hidden fields in order) to `action`, and records as "submitted" the answer the browser
//         navigated to (url, status, headers, body) and the document's title a second later
// Every visit also records the console messages, uncaught page errors and the CORS preflights
// that the browser sent (seen through the DevTools protocol).
// Prints one JSON object {"visits": {name: record}}. Exits 1 when a page's table never finishes
// or a page throws an uncaught error, 2 when the browser cannot be driven at all.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'node_modules', 'playwright-core'));
const { statusVisit } = require('./status_visit');

const TABLE_TIMEOUT_MS = 90000;
const NAVIGATION_TIMEOUT_MS = 20000;
const SOCKET_TIMEOUT_MS = 10000;
const WHOLE_RUN_TIMEOUT_MS = 200000;

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const failures = [];

async function launch() {
  return chromium.launchPersistentContext(plan.userDataDir, {
    executablePath: plan.chromium,
    headless: true,
    chromiumSandbox: false,
    viewport: { width: 1100, height: 800 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--no-proxy-server',
      `--host-resolver-rules=${plan.hostResolverRules}`,
    ],
    timeout: 60000,
  });
}

// Same-origin requests made from inside a document whose origin is the engine's (or the name
// that stands for it), the way a script of a rebound host name would make them.
async function directRequests(page, visit) {
  return page.evaluate(async ({ fetches, sockets, socketTimeout }) => {
    const out = { fetches: [], sockets: [] };
    for (const f of fetches) {
      try {
        const init = { method: f.method || 'GET' };
        if (f.body !== undefined) {
          init.body = JSON.stringify(f.body);
          init.headers = { 'Content-Type': 'application/json' };
        }
        const r = await fetch(f.path, init);
        out.fetches.push({ path: f.path, status: r.status, body: await r.text() });
      } catch (err) {
        out.fetches.push({ path: f.path, error: { name: err.name, message: err.message } });
      }
    }
    for (const p of sockets) {
      const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${p}`;
      out.sockets.push(await new Promise((resolve) => {
        const events = [];
        const ws = new WebSocket(url);
        const timer = setTimeout(() => {
          events.push({ event: 'timeout' });
          resolve(events);
        }, socketTimeout);
        ws.onopen = () => {
          events.push({ event: 'open' });
          ws.close(1000);
        };
        ws.onerror = () => events.push({ event: 'error' });
        ws.onclose = (c) => {
          clearTimeout(timer);
          events.push({ event: 'close', code: c.code });
          resolve(events);
        };
      }));
    }
    return out;
  }, { fetches: visit.fetches || [], sockets: visit.sockets || [], socketTimeout: SOCKET_TIMEOUT_MS });
}

// Submits a text/plain form from the page's document, as a site's own form would be, and records
// the document the browser opens with the answer.
async function submitForm(page, visit) {
  const [response] = await Promise.all([
    page.waitForNavigation({ timeout: NAVIGATION_TIMEOUT_MS }),
    page.evaluate(({ action, fields }) => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = action;
      form.enctype = 'text/plain';
      for (const [name, value] of fields) {
        const input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        form.append(input);
      }
      document.body.append(form);
      setTimeout(() => form.submit(), 0);
    }, visit.form),
  ]);
  // Time for a script of the answer to run, had it been allowed to.
  await page.waitForTimeout(1000);
  return {
    submitted: {
      url: page.url(),
      status: response ? response.status() : null,
      headers: response ? response.headers() : null,
      body: response ? await response.text() : null,
      title: await page.title(),
    },
  };
}

async function runVisit(context, visit) {
  const page = await context.newPage();
  const record = { console: [], pageErrors: [], preflights: [] };
  page.on('console', (m) => record.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (err) => record.pageErrors.push(String(err)));
  const cdp = await context.newCDPSession(page);
  // A CORS preflight is reported as its own OPTIONS request, and its answer with type "Preflight".
  const preflights = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') {
      const preflight = { url: e.request.url, headers: e.request.headers, status: null };
      preflights.set(e.requestId, preflight);
      record.preflights.push(preflight);
    }
  });
  cdp.on('Network.responseReceived', (e) => {
    const preflight = preflights.get(e.requestId);
    if (preflight && e.type === 'Preflight') {
      preflight.status = e.response.status;
      preflight.responseHeaders = e.response.headers;
    }
  });
  await cdp.send('Network.enable');
  try {
    const response = await page.goto(visit.url, { timeout: NAVIGATION_TIMEOUT_MS });
    record.navigation = { status: response.status(), body: await response.text() };
    if (visit.kind === 'page') {
      const table = page.locator('#results[data-state="done"]');
      await table.waitFor({ timeout: TABLE_TIMEOUT_MS });
      record.results = await page.evaluate(() => window.pageResults);
      record.screenshot = path.join(plan.screenshotDir, `${visit.name}.png`);
      await page.locator('#report').screenshot({ path: record.screenshot });
    } else if (visit.kind === 'form') {
      Object.assign(record, await submitForm(page, visit));
    } else if (visit.kind === 'status') {
      Object.assign(record, await statusVisit(page, visit, plan.screenshotDir));
    } else {
      Object.assign(record, await directRequests(page, visit));
    }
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
    process.stderr.write(`drive.js: gave up after ${WHOLE_RUN_TIMEOUT_MS} ms\n`);
    process.exit(3);
  }, WHOLE_RUN_TIMEOUT_MS);
  fs.mkdirSync(plan.screenshotDir, { recursive: true });
  const context = await launch();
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
    process.stderr.write(`drive.js: ${failures.join('\n')}\n`);
    process.exitCode = 1;
  }
}

main().catch((err) => {
  process.stderr.write(`drive.js: ${err.stack || err}\n`);
  process.exit(2);
});
