import { test } from 'node:test';
import assert from 'node:assert/strict';
import { socketBase, tunnelUrl, watchHubUrl } from '../src/urls.js';
import { redactToken } from '../src/socket.js';
import { readFileSync } from 'node:fs';
import { CANDIDATE_PORTS, isLoopbackBase } from '../src/ports.js';

// What the engine reads from a query: the values of each name, in order.
function params(url) {
  const parsed = new URL(url);
  const out = {};
  for (const [k, v] of parsed.searchParams) (out[k] ||= []).push(v);
  return { base: `${parsed.protocol}//${parsed.host}${parsed.pathname}`, params: out };
}

test('tunnel URLs', async (t) => {
  const target = 'wss://api.example/feed?x=1&y=a b#frag';
  // [name, base, options, expected base, expected parameters]
  const cases = [
    ['target only', 'http://127.0.0.1:10533', {}, 'ws://127.0.0.1:10533/ws', { target: [target] }],
    ['trailing slash and path dropped', 'http://localhost:8080/some/path/', {}, 'ws://localhost:8080/ws',
      { target: [target] }],
    ['https engine gives wss', 'https://127.0.0.1:10534', {}, 'wss://127.0.0.1:10534/ws', { target: [target] }],
    ['token', 'http://127.0.0.1:10533', { token: 's&e=c r+t%' }, 'ws://127.0.0.1:10533/ws',
      { target: [target], token: ['s&e=c r+t%'] }],
    ['protocols repeat, close codes', 'http://[::1]:8081', { protocols: ['graphql-ws', 'v2.chat'], closeCodes: true },
      'ws://[::1]:8081/ws', { target: [target], protocol: ['graphql-ws', 'v2.chat'], closeCodes: ['1'] }],
    ['empty token is no token', 'http://127.0.0.1:1', { token: '' }, 'ws://127.0.0.1:1/ws', { target: [target] }],
    ['TLS profile', 'http://127.0.0.1:10533', { tlsProfile: '5b0c3a9e', protocols: ['v1'], token: 't' },
      'ws://127.0.0.1:10533/ws', { target: [target], protocol: ['v1'], tlsProfile: ['5b0c3a9e'], token: ['t'] }],
  ];
  for (const [name, base, options, expectedBase, expectedParams] of cases) {
    await t.test(name, () => {
      const url = tunnelUrl(base, target, options);
      assert.deepEqual(params(url), { base: expectedBase, params: expectedParams });
      assert.ok(!url.includes('#'), url);
    });
  }
});

test('change hub URLs', () => {
  assert.equal(watchHubUrl('http://127.0.0.1:10533'), 'ws://127.0.0.1:10533/watch-spec/ws');
  assert.deepEqual(params(watchHubUrl('http://localhost:1/', { token: 'a b' })),
    { base: 'ws://localhost:1/watch-spec/ws', params: { token: ['a b'] } });
  assert.equal(socketBase('https://localhost:9/'), 'wss://localhost:9');
});

test('tokens are hidden in error texts', () => {
  const url = tunnelUrl('http://127.0.0.1:1', 'ws://t/', { token: 'secret' });
  assert.ok(!redactToken(url).includes('secret'));
  assert.deepEqual(params(redactToken(url)).params, { target: ['ws://t/'], token: ['xxxxx'] });
});

test('host names the engine accepts', async (t) => {
  const cases = [
    ['http://127.0.0.1:1', true], ['http://LOCALHOST:1', true], ['http://[::1]:1', true],
    ['http://rebind.test:1', false], ['http://127.0.0.2:1', false], ['http://localhost.:1', false],
  ];
  for (const [base, expected] of cases) {
    await t.test(base, () => assert.equal(isLoopbackBase(base), expected));
  }
});

// The library keeps its own copy of the engine's fixed candidate ports; the engine's list is in
// src/engine/config.cpp (portCandidates: the PORT setting, the fixed ports, then "0").
test('candidate ports are the engine\'s, in its order', () => {
  const source = readFileSync(new URL('../../../src/engine/config.cpp', import.meta.url), 'utf8');
  const line = source.match(/return \{config\.Port, ([^}]*)\};/);
  assert.ok(line, 'portCandidates not found in config.cpp');
  const engine = line[1].split(',').map((p) => JSON.parse(p.trim())).filter((p) => p !== '0').map(Number);
  assert.deepEqual([...CANDIDATE_PORTS], engine);
});
