// Discovery against real local HTTP servers: engines, a server that is not one, a server that
// never answers and a port where nothing listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { discover } from '../src/discovery.js';
import { EngineUnreachableError } from '../src/errors.js';

const health = (extra = {}) => ({
  arch: 'amd64', engine: 'Torvex Go Proxy Engine v2.0', features: { sseStreaming: true, ...extra },
  status: 'online', version: '2.0.0',
});

const servers = {};
const sockets = new Set();

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const answer = (status, body) => (req, res) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

before(async () => {
  servers.engine = await listen(answer(200, health()));
  servers.tokenEngine = await listen(answer(200, health({ tokenRequired: true })));
  servers.notEngine = await listen(answer(404, '404 page not found'));
  servers.otherJson = await listen(answer(200, { status: 'ok' }));
  servers.silent = await listen(() => {});
  servers.silent2 = await listen(() => {});
  servers.silent3 = await listen(() => {});
  // A port where nothing listens: taken from the system, then given back.
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  servers.closedPort = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
});

after(() => {
  for (const s of sockets) s.destroy();
  for (const server of Object.values(servers)) if (typeof server === 'object') server.close();
});

const port = (name) => (name === 'closed' ? servers.closedPort : servers[name].address().port);

test('the first port in order that holds an engine wins', async (t) => {
  // [name, ports, expected winner, tokenRequired, ends before the per-port bound]
  const cases = [
    ['engine after failures', ['closed', 'notEngine', 'otherJson', 'engine', 'tokenEngine'], 'engine', false],
    ['engine with a token', ['closed', 'tokenEngine', 'engine'], 'tokenEngine', true],
    ['a silent port before it is waited for, up to its bound', ['silent', 'engine'], 'engine', false],
    ['a silent port after it is not waited for', ['engine', 'silent'], 'engine', false, true],
  ];
  for (const [name, names, winner, tokenRequired, quick] of cases) {
    await t.test(name, async () => {
      const started = performance.now();
      // A bound that the answering servers meet even on a busy machine.
      const found = await discover({ ports: names.map(port), portTimeoutMs: 1500, timeoutMs: 5000 });
      if (quick) assert.ok(performance.now() - started < 1400, 'waited for the silent port');
      assert.equal(found.port, port(winner));
      assert.equal(found.baseUrl, `http://127.0.0.1:${port(winner)}`);
      assert.equal(found.tokenRequired, tokenRequired);
      assert.equal(found.engine, 'Torvex Go Proxy Engine v2.0');
      assert.equal(found.version, '2.0.0');
      assert.equal(found.features.sseStreaming, true);
    });
  }
});

test('no engine: what each port gave', async () => {
  const names = ['closed', 'notEngine', 'otherJson', 'silent'];
  const err = await discover({ ports: names.map(port), portTimeoutMs: 1500, timeoutMs: 5000 }).catch((e) => e);
  assert.ok(err instanceof EngineUnreachableError, String(err));
  assert.equal(err.kind, 'unreachable');
  assert.deepEqual(err.attempts.map((a) => [a.port, a.outcome]),
    [[port('closed'), 'no-answer'], [port('notEngine'), 'not-engine'], [port('otherJson'), 'not-engine'],
      [port('silent'), 'timeout']]);
});

test('ports are looked at in parallel, within the time bounds', async (t) => {
  // Five silent ports: one after the other they would take five times the per-port bound.
  const silent = ['silent', 'silent2', 'silent3', 'silent', 'silent2'].map(port);
  // [name, options, shortest ms, longest ms]
  const cases = [
    ['per-port bound, looks in parallel', { portTimeoutMs: 600, timeoutMs: 10000 }, 550, 2400],
    ['overall bound cuts the per-port bound', { portTimeoutMs: 10000, timeoutMs: 600 }, 550, 2400],
  ];
  for (const [name, options, least, most] of cases) {
    await t.test(name, async () => {
      const started = performance.now();
      const err = await discover({ ports: silent, ...options }).catch((e) => e);
      const took = performance.now() - started;
      assert.ok(err instanceof EngineUnreachableError, String(err));
      assert.ok(took >= least && took < most, `took ${took} ms`);
      assert.deepEqual(err.attempts.map((a) => a.outcome), silent.map(() => 'timeout'));
    });
  }
});

test('the caller\'s signal cancels the search with its reason', async () => {
  const controller = new AbortController();
  const reason = new Error('the user left');
  setTimeout(() => controller.abort(reason), 100);
  const started = performance.now();
  const err = await discover({ ports: [port('silent'), port('engine')], signal: controller.signal, portTimeoutMs: 10000 })
    .catch((e) => e);
  assert.equal(err, reason);
  assert.ok(performance.now() - started < 5000);
  const aborted = AbortSignal.abort(reason);
  assert.equal(await discover({ ports: [port('engine')], signal: aborted }).catch((e) => e), reason);
});
