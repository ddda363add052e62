// The safe "settings" block: what the client sends for each block a caller may give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withSafeSettings } from '../src/settings.js';

test('a settings block always says whether to verify and to follow', async (t) => {
  const url = 'https://api.example/items';
  // [name, settings given, settings sent (undefined: the request goes as given)]
  const cases = [
    ['no block: the engine\'s defaults are safe', undefined, undefined],
    ['null block: the same', null, null],
    ['a time-out alone keeps checks on', { timeoutMs: 10000 },
      { timeoutMs: 10000, verifySsl: true, followRedirects: true }],
    ['the README\'s old first example', { followRedirects: true, timeoutMs: 10000 },
      { followRedirects: true, timeoutMs: 10000, verifySsl: true }],
    ['an empty block', {}, { verifySsl: true, followRedirects: true }],
    ['an explicit false is kept', { verifySsl: false, followRedirects: false },
      { verifySsl: false, followRedirects: false }],
    ['null counts as left out', { verifySsl: null }, { verifySsl: true, followRedirects: true }],
    ['another letter case counts as given', { VerifySSL: false }, { VerifySSL: false, followRedirects: true }],
  ];
  for (const [name, given, sent] of cases) {
    await t.test(name, () => {
      const request = given === undefined ? { url } : { url, settings: given };
      const before = structuredClone(request);
      const result = withSafeSettings(request);
      assert.deepEqual(result, given === undefined ? { url } : { url, settings: sent });
      assert.deepEqual(request, before, 'the caller\'s request is left as it was');
    });
  }
});

test('a block of the wrong kind goes as given, for the engine to refuse', () => {
  for (const settings of [true, 'x', [1]]) {
    const request = { url: 'https://a.example/', settings };
    assert.equal(withSafeSettings(request), request);
  }
});
