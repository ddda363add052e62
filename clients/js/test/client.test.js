// The client's relay calls against a stand-in engine (a local HTTP server answering as the engine
// does): what the client sends, which route it picks, how it types a malformed request, and how
// an event stream is reconnected.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { EngineClient } from '../src/client.js';

// Each request the stand-in took: {path, record (the JSON body)}.
const seen = [];
// What the stand-in answers, per path: (record, count) => {status, headers, body}.
const answers = {};
let server;
let client;

const ERROR_HEAD = {
  status: 0, statusText: 'Network Error', headers: {}, timeMs: 0, contentType: 'text/plain',
  timing: { dns: 0, tcp: 0, tls: 0, ttfb: 0, download: 0, total: 0 }, cookies: [], timestamp: 1,
  engine: 'Torvex Go Proxy Engine v2.0', requestId: 'req-1-1',
};
const failed = (error) => ({ ...ERROR_HEAD, error });
const envelopeAnswer = (envelope) => ({ status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(envelope) });
const streamAnswer = (head, body = '') => ({
  status: 200, headers: { 'X-Relay-Head': JSON.stringify(head), 'Content-Type': head.contentType || 'text/plain' }, body,
});
const eventsAnswer = (body, status = 200) => ({ status, headers: { 'Content-Type': 'text/event-stream' }, body });
const plainAnswer = (status, error) => ({ status, headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: `${JSON.stringify({ error })}\n` });

before(async () => {
  server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (piece) => { text += piece; });
    req.on('end', () => {
      const record = text ? JSON.parse(text) : null;
      seen.push({ path: req.url, record });
      const count = seen.filter((s) => s.path === req.url).length;
      const { status, headers, body } = answers[req.url](record, count);
      res.writeHead(status, { 'Access-Control-Expose-Headers': 'X-Request-Id, X-Relay-Head', ...headers });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  client = new EngineClient({ baseUrl: `http://127.0.0.1:${server.address().port}` });
});

after(() => server.close());

const ok = { ...ERROR_HEAD, status: 200, statusText: 'OK', error: undefined };

test('every relay route sends a settings block that verifies and follows', async (t) => {
  answers['/proxy'] = () => envelopeAnswer({ ...ok, body: '', bodyEncoding: 'utf8', sizeBytes: 0 });
  answers['/stream'] = () => streamAnswer(ok);
  answers['/sse'] = () => eventsAnswer('');
  const request = { url: 'https://self-signed.example/', settings: { followRedirects: true, timeoutMs: 10000 } };
  const calls = [
    ['/proxy', () => client.proxy(request)],
    ['/stream', () => client.stream(request)],
    ['/sse', async () => { for await (const e of client.events(request)) assert.fail(e); }],
    ['/proxy', () => client.fetch(request.url, { settings: { timeoutMs: 10000 } })],
  ];
  for (const [path, call] of calls) {
    await t.test(path, async () => {
      seen.length = 0;
      await call();
      assert.equal(seen[0].path, path);
      assert.equal(seen[0].record.settings.verifySsl, true);
      assert.equal(seen[0].record.settings.followRedirects, true);
    });
  }
});

test('a malformed request is the page\'s fault, a failed exchange the target\'s', async (t) => {
  // [route, what the engine answers, error class, kind]
  const cases = [
    ['proxy', 'Invalid JSON payload: json: cannot unmarshal number into field ProxyRequest.headers of type string', 'RequestError', 'invalid-request'],
    ['proxy', 'Failed to create request: net/http: invalid method "GE T"', 'RequestError', 'invalid-request'],
    ['proxy', 'Target URL is required', 'RequestError', 'invalid-request'],
    ['proxy', 'Request failed: Get "http://127.0.0.1:9/": Couldn\'t connect to server', 'TargetError', 'target-failed'],
    ['stream', 'Invalid JSON payload: tls "ca": certificate 1 is not valid PEM', 'RequestError', 'invalid-request'],
    ['stream', 'Request failed: Get "x": unsupported protocol scheme ""', 'TargetError', 'target-failed'],
    ['sse', [400, 'Bad request'], 'RequestError', 'invalid-request'],
    ['sse', [400, 'URL required'], 'RequestError', 'invalid-request'],
    ['sse', [502, 'Get "x": unsupported protocol scheme ""'], 'TargetError', 'target-failed'],
  ];
  answers['/proxy'] = () => envelopeAnswer({ ...failed(answers.text), body: answers.text });
  answers['/stream'] = () => streamAnswer(failed(answers.text));
  answers['/sse'] = () => plainAnswer(...answers.plain);
  const call = {
    proxy: (options) => client.proxy({ url: 'x' }, options),
    stream: (options) => client.stream({ url: 'x' }, options),
    sse: () => client.openEvents({ url: 'x' }),
  };
  for (const [route, answer, name, kind] of cases) {
    await t.test(`${route}: ${answer}`, async () => {
      if (Array.isArray(answer)) answers.plain = answer;
      else answers.text = answer;
      const message = Array.isArray(answer) ? answer[1] : answer;
      await assert.rejects(call[route](), (err) => err.name === name && err.kind === kind && err.message === message);
      if (name === 'RequestError' && route !== 'sse') {
        // Asked to hand back target failures, the client still rejects a malformed request.
        await assert.rejects(call[route]({ targetErrors: 'return' }), (err) => err.name === name && err.envelope.error === message);
      }
    });
  }
});

test('events go through /stream when the request has a body or auth', async (t) => {
  answers['/sse'] = () => eventsAnswer('data: by sse\n\n');
  answers['/stream'] = () => streamAnswer({ ...ok, contentType: 'text/event-stream', headers: { 'Content-Type': 'text/event-stream' } }, 'data: by stream\n\n');
  // [name, request members, route, options]
  const cases = [
    ['no body, no auth', {}, '/sse'],
    ['a body', { method: 'POST', body: { query: 'subscription' } }, '/stream'],
    ['an empty text body', { method: 'POST', body: '' }, '/stream'],
    ['form parts', { multipart: [{ name: 'a', value: 'b' }] }, '/stream'],
    ['auth', { auth: { type: 'bearer', bearer: { token: 't' } } }, '/stream'],
    ['a null body', { body: null }, '/sse'],
    ['chosen', { auth: { type: 'bearer', bearer: { token: 't' } } }, '/sse', { via: 'sse' }],
  ];
  for (const [name, members, path, options] of cases) {
    await t.test(name, async () => {
      seen.length = 0;
      const stream = await client.openEvents({ url: 'https://feed.example/', ...members }, options);
      const events = [];
      for await (const event of stream) events.push(event.data);
      assert.deepEqual(seen.map((s) => s.path), [path]);
      assert.deepEqual(events, [path === '/sse' ? 'by sse' : 'by stream']);
      assert.equal(stream.status, 200);
      assert.equal(stream.headers.get('Content-Type'), 'text/event-stream');
    });
  }
});

test('a reconnecting stream resumes from the last event id after the stream\'s retry time', { timeout: 10000 }, async () => {
  // First connection: sets retry and id 7, then ends. Second: an event without id, then cut.
  // Third: the target says stop (204).
  answers['/sse'] = (record, count) => [
    eventsAnswer('retry: 20\nid: 7\ndata: one\n\n'),
    eventsAnswer('data: two\n\nid: 8\ndata: three\n\n'),
    eventsAnswer('', 204),
  ][count - 1];
  seen.length = 0;
  const events = [];
  // A retry delay of a minute would time the test out: the stream's own "retry: 20" must count.
  for await (const event of client.events({ url: 'https://feed.example/', headers: { Accept: 'text/event-stream' } },
    { reconnect: true, retryMs: 60000 })) {
    events.push([event.id, event.data]);
  }
  assert.deepEqual(events, [['7', 'one'], ['7', 'two'], ['8', 'three']]);
  assert.deepEqual(seen.map((s) => s.record.headers), [
    { Accept: 'text/event-stream' },
    { Accept: 'text/event-stream', 'Last-Event-ID': '7' },
    { Accept: 'text/event-stream', 'Last-Event-ID': '8' },
  ]);
});

test('a reconnecting stream gives up on a refusal at once, and after maxRetries fruitless tries', { timeout: 10000 }, async () => {
  answers['/sse'] = () => plainAnswer(400, 'Bad request');
  await assert.rejects(async () => {
    for await (const e of client.events({ url: 'x' }, { reconnect: true, retryMs: 1 })) assert.fail(e);
  }, { name: 'RequestError' });
  seen.length = 0;
  answers['/sse'] = () => plainAnswer(502, 'Get "http://127.0.0.1:9/": refused');
  await assert.rejects(async () => {
    for await (const e of client.events({ url: 'http://127.0.0.1:9/' }, { reconnect: true, retryMs: 1, maxRetries: 2 })) assert.fail(e);
  }, { name: 'TargetError' });
  assert.equal(seen.length, 3);
});

test('the signal ends a reconnecting stream while it waits', { timeout: 10000 }, async () => {
  answers['/sse'] = () => eventsAnswer('data: once\n\n');
  const controller = new AbortController();
  const events = [];
  await assert.rejects(async () => {
    for await (const event of client.events({ url: 'https://feed.example/' }, { reconnect: true, retryMs: 60000, signal: controller.signal })) {
      events.push(event.data);
      setTimeout(() => controller.abort(), 10);
    }
  }, { name: 'AbortError' });
  assert.deepEqual(events, ['once']);
});
