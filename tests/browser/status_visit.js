// The status page visit of drive.js ({"name", "kind": "status", "url", "token"}): after the
// navigation, gives the page the token through its form when "token" is set, waits until the page
// shows the engine online and has refreshed a second time, then reads what the page shows and
// saves a screenshot of the whole page as <name>.png in `screenshotDir`.
'use strict';
const path = require('path');

const STEP_TIMEOUT_MS = 20000;

async function statusVisit(page, visit, screenshotDir) {
  const record = {};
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
  record.screenshot = path.join(screenshotDir, `${visit.name}.png`);
  await page.screenshot({ path: record.screenshot, fullPage: true });
  return record;
}

module.exports = { statusVisit };
