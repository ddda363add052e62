// The raw body iterator and the socket message iterator, on streams and sockets made here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readBody } from '../src/body_stream.js';
import { socketMessages } from '../src/socket.js';
import { StreamCutError } from '../src/errors.js';

const enc = (s) => new TextEncoder().encode(s);

// A Response over a stream that gives `pieces`, then ends, fails with `failure`, or stays open.
function responseOf(pieces, { failure, open = false } = {}) {
  const state = { cancelled: false };
  const left = [...pieces];
  // Pulled one piece at a time, so that a failure comes after the pieces were read (an error
  // drops what a stream still holds).
  const body = new ReadableStream({
    pull(controller) {
      if (left.length) controller.enqueue(enc(left.shift()));
      else if (failure) controller.error(failure);
      else if (!open) controller.close();
      else return new Promise(() => {});
      return undefined;
    },
    cancel() { state.cancelled = true; },
  }, { highWaterMark: 0 });
  return { response: new Response(body), state };
}

async function collect(iterable) {
  const out = [];
  for await (const piece of iterable) out.push(new TextDecoder().decode(piece));
  return out;
}

test('body pieces come out as they went in', async () => {
  const { response } = responseOf(['a', 'bc', '']);
  assert.deepEqual((await collect(readBody(response))).join(''), 'abc');
});

test('a body that breaks off is a StreamCutError, the pieces before it delivered', async () => {
  const { response } = responseOf(['one', 'two'], { failure: new TypeError('terminated') });
  const got = [];
  const err = await (async () => { for await (const p of readBody(response)) got.push(new TextDecoder().decode(p)); })()
    .catch((e) => e);
  assert.ok(err instanceof StreamCutError, String(err));
  assert.equal(err.kind, 'stream-cut');
  assert.match(err.message, /terminated/);
  assert.deepEqual(got, ['one', 'two']);
});

test('leaving the loop early cancels the body', async () => {
  const { response, state } = responseOf(['one', 'two'], { open: true });
  for await (const piece of readBody(response)) {
    assert.equal(new TextDecoder().decode(piece), 'one');
    break;
  }
  assert.equal(state.cancelled, true);
});

// A stand-in for an open WebSocket: an EventTarget whose close() is recorded.
class FakeSocket extends EventTarget {
  constructor() { super(); this.url = 'ws://127.0.0.1:1/watch-spec/ws?token=secret'; this.closedWith = null; }
  close(code) { this.closedWith = code; }
  deliver(data) { this.dispatchEvent(Object.assign(new Event('message'), { data })); }
  closedByPeer(code, reason = '') { this.dispatchEvent(Object.assign(new Event('close'), { code, reason })); }
}

test('socket messages: queued, awaited, then a close by the engine is an error', async () => {
  const socket = new FakeSocket();
  const messages = socketMessages(socket, { decode: JSON.parse });
  const iterator = messages[Symbol.asyncIterator]();
  socket.deliver('{"n":1}');
  const waiting = iterator.next();
  assert.deepEqual(await waiting, { value: { n: 1 }, done: false });
  const pending = iterator.next();
  socket.deliver('{"n":2}');
  assert.deepEqual(await pending, { value: { n: 2 }, done: false });
  socket.deliver('{"n":3}');
  socket.closedByPeer(1008, 'dropped');
  assert.deepEqual(await iterator.next(), { value: { n: 3 }, done: false });
  const err = await iterator.next().catch((e) => e);
  assert.ok(err instanceof StreamCutError);
  assert.match(err.message, /1008, dropped/);
  assert.ok(!err.url.includes('secret'), err.url);
});

test('socket messages: close() and the signal end the iteration cleanly', async (t) => {
  for (const how of ['close', 'signal', 'return']) {
    await t.test(how, async () => {
      const socket = new FakeSocket();
      const controller = new AbortController();
      const messages = socketMessages(socket, { signal: controller.signal });
      const iterator = messages[Symbol.asyncIterator]();
      const pending = iterator.next();
      if (how === 'close') messages.close();
      else if (how === 'signal') controller.abort();
      else await iterator.return();
      assert.deepEqual(await pending, { value: undefined, done: true });
      assert.equal(socket.closedWith, 1000);
      socket.closedByPeer(1000);
      assert.deepEqual(await iterator.next(), { value: undefined, done: true });
    });
  }
});

test('socket messages to a callback; a message that does not decode ends it', async () => {
  const socket = new FakeSocket();
  const seen = [];
  const errors = [];
  socketMessages(socket, { decode: JSON.parse, onMessage: (m) => seen.push(m), onError: (e) => errors.push(e) });
  socket.deliver('[1]');
  socket.deliver('not json');
  socket.deliver('[2]');
  assert.deepEqual(seen, [[1]]);
  assert.equal(errors.length, 1);
  assert.ok(errors[0] instanceof SyntaxError);
  assert.equal(socket.closedWith, 1000);
});
