// What a browser's preflight cache saves a page: sequential JSON calls to /proxy from a page of
// another origin in headless Chromium (Debian's chromium through playwright-core from
// tests/node_modules), measured two ways in one run, round by round:
//   cached   every call to the same URL: the browser asks its preflight once and keeps the
//            answer for the Access-Control-Max-Age the engine sends;
//   uncached every call to a URL of its own (a query the engine ignores): a preflight each time,
//            what every call paid before the engine sent Access-Control-Max-Age.
// Also counts the preflights the engine answered (its OPTIONS log is silent, so the page counts
// them through the DevTools protocol).
//
// Usage: node bench/preflight_cache.js --engine http://127.0.0.1:PORT --target URL
//        [--calls 200] [--rounds 3] [--chromium /usr/bin/chromium]
'use strict';
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'playwright-core'));

function option(name, fallback) {
  const at = process.argv.indexOf('--' + name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

const engine = option('engine');
const target = option('target');
const calls = Number(option('calls', '200'));
const rounds = Number(option('rounds', '3'));
if (!engine || !target) {
  console.error('usage: node bench/preflight_cache.js --engine URL --target URL [--calls N] [--rounds N]');
  process.exit(2);
}

// The page of another origin: an empty document on a port of its own.
function servePage() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>preflight bench</title>');
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function measure(page, cdp, mode) {
  let preflights = 0;
  const count = (e) => {
    if (e.request.method === 'OPTIONS') preflights += 1;
  };
  cdp.on('Network.requestWillBeSent', count);
  const times = await page.evaluate(async ({ engine, target, calls, mode, tag }) => {
    const out = [];
    for (let i = 0; i < calls; i++) {
      const url = mode === 'cached' ? `${engine}/proxy?${tag}` : `${engine}/proxy?${tag}-${i}`;
      const started = performance.now();
      const answer = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url: target }),
      });
      await answer.json();
      out.push(performance.now() - started);
    }
    return out;
  }, { engine, target, calls, mode, tag: `${mode}-${Date.now()}` });
  cdp.off('Network.requestWillBeSent', count);
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return { mean, p50: times[Math.floor(times.length / 2)],
           p99: times[Math.min(times.length - 1, Math.floor(times.length * 0.99))], preflights };
}

async function main() {
  const server = await servePage();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'preflight-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: option('chromium', '/usr/bin/chromium'),
    headless: true,
    chromiumSandbox: false,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run', '--no-proxy-server'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    // "localhost" is another origin than the engine's 127.0.0.1, so every call is cross-origin.
    await page.goto(`http://localhost:${server.address().port}/`);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    console.log(`${calls} sequential POST /proxy calls per round, Content-Type: application/json`);
    for (let round = 1; round <= rounds; round++) {
      for (const mode of ['uncached', 'cached']) {
        const r = await measure(page, cdp, mode);
        console.log(`round ${round} ${mode.padEnd(8)} mean ${r.mean.toFixed(2)} ms  ` +
                    `p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  ` +
                    `preflights ${r.preflights}`);
      }
    }
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
