// Base64, the envelope body helpers, the relay head and the typed refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base64ToBytes, bytesToBase64, encodeBody } from '../src/base64.js';
import {
  envelopeBytes, envelopeJson, envelopeText, withBinaryBody, withBodyHelpers,
} from '../src/envelope.js';
import { parseRelayHead } from '../src/body_stream.js';
import {
  EngineRequestError, HostNotAllowedError, MethodNotAllowedError, OriginNotAllowedError,
  RouteNotFoundError, TokenRequiredError, refusalFromAnswer,
} from '../src/errors.js';

const bytes = (...values) => new Uint8Array(values);

test('base64 of known byte strings, both ways', async (t) => {
  const vectors = [
    ['', ''], ['f', 'Zg=='], ['fo', 'Zm8='], ['foo', 'Zm9v'], ['foob', 'Zm9vYg=='],
    ['fooba', 'Zm9vYmE='], ['foobar', 'Zm9vYmFy'],
  ];
  for (const [plain, encoded] of vectors) {
    await t.test(JSON.stringify(plain), () => {
      const raw = new TextEncoder().encode(plain);
      assert.equal(bytesToBase64(raw), encoded);
      assert.deepEqual(base64ToBytes(encoded), raw);
    });
  }
});

test('base64 keeps every byte value, in bodies longer than one slice', () => {
  const big = new Uint8Array(3 * 0x8000 + 7).map((_, i) => (i * 7 + (i >> 8)) % 256);
  const text = bytesToBase64(big);
  assert.equal(text, Buffer.from(big).toString('base64'));
  assert.deepEqual(base64ToBytes(text), big);
});

test('base64 of every kind of binary input', async () => {
  const raw = bytes(0, 255, 128, 10);
  const inner = new Uint8Array([9, 9, 0, 255, 128, 10, 9]);
  const expected = 'AP+ACg==';
  assert.equal(bytesToBase64(raw.buffer), expected);
  assert.equal(bytesToBase64(new DataView(inner.buffer, 2, 4)), expected);
  assert.equal(bytesToBase64(inner.subarray(2, 6)), expected);
  assert.equal(await encodeBody(new Blob([raw])), expected);
  assert.equal(await encodeBody(raw), expected);
  assert.throws(() => bytesToBase64('text'), TypeError);
});

test('base64 text with blanks is read, anything else refused', () => {
  assert.deepEqual(base64ToBytes('Zm9v\r\nYmFy'), new TextEncoder().encode('foobar'));
  for (const bad of ['Zm9v!', 'Z', 'Zm9vY===']) {
    assert.throws(() => base64ToBytes(bad), SyntaxError, bad);
  }
});

test('envelope body helpers for text and base64 bodies', async (t) => {
  const json = '{"a":[1,"h\u00e9"]}';
  const cases = [
    ['utf8 body', { body: json, bodyEncoding: 'utf8' }],
    ['base64 body', { body: Buffer.from(json).toString('base64'), bodyEncoding: 'base64' }],
  ];
  for (const [name, envelope] of cases) {
    await t.test(name, () => {
      assert.equal(envelopeText(envelope), json);
      assert.deepEqual(envelopeBytes(envelope), new Uint8Array(Buffer.from(json)));
      assert.deepEqual(envelopeJson(envelope), { a: [1, 'h\u00e9'] });
    });
  }
  assert.deepEqual(envelopeBytes({ body: '//79', bodyEncoding: 'base64' }), bytes(255, 254, 253));
  assert.throws(() => envelopeJson({ body: 'not json', bodyEncoding: 'utf8' }), SyntaxError);
});

test('the helpers do not change what the envelope serialises to', async () => {
  const sent = { status: 200, body: 'AAE=', bodyEncoding: 'base64', contentType: 'image/png' };
  const envelope = withBodyHelpers({ ...sent });
  assert.equal(JSON.stringify(envelope), JSON.stringify(sent));
  assert.deepEqual(Object.keys(envelope), Object.keys(sent));
  assert.deepEqual(envelope.bytes(), bytes(0, 1));
  const blob = envelope.blob();
  assert.equal(blob.type, 'image/png');
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), bytes(0, 1));
});

test('a binary request body is sent as base64', () => {
  const request = { method: 'PUT', url: 'http://t/' };
  assert.deepEqual(withBinaryBody(request, bytes(1, 2, 3)),
    { method: 'PUT', url: 'http://t/', body: 'AQID', bodyEncoding: 'base64' });
  assert.equal(request.body, undefined);
});

test('relay head: a JSON object, anything else refused', () => {
  assert.deepEqual(parseRelayHead('{"status":201,"headers":{"A":"b"}}'), { status: 201, headers: { A: 'b' } });
  for (const bad of [null, undefined, '', '[1]', 'null', '7', '{"status":', 'text']) {
    assert.throws(() => parseRelayHead(bad), SyntaxError, String(bad));
  }
});

test('engine refusals become typed errors', async (t) => {
  // [status, body, class, kind, message]
  const cases = [
    [401, '{"error":"Token required"}\n', TokenRequiredError, 'token-required', 'Token required'],
    [403, '{"error":"Origin not allowed"}\n', OriginNotAllowedError, 'origin-not-allowed', 'Origin not allowed'],
    [403, '{"error":"Host not allowed"}\n', HostNotAllowedError, 'host-not-allowed', 'Host not allowed'],
    [405, '{"error":"Use POST /proxy"}\n', MethodNotAllowedError, 'method-not-allowed', 'Use POST /proxy'],
    [404, '404 page not found\n', RouteNotFoundError, 'route-not-found', '404 page not found'],
    [404, '{"error":"File not found on local disk: x"}\n', EngineRequestError, 'request-refused',
      'File not found on local disk: x'],
    [400, '{"error":"Invalid JSON"}\n', EngineRequestError, 'request-refused', 'Invalid JSON'],
    [403, '{"error":"Forbidden"}\n', EngineRequestError, 'request-refused', 'Forbidden'],
    [502, '{"error":"Get \\"x\\": refused"}\n', EngineRequestError, 'request-refused', 'Get "x": refused'],
    [500, '', EngineRequestError, 'request-refused', 'engine answered 500'],
  ];
  for (const [status, body, Class, kind, message] of cases) {
    await t.test(`${status} ${body.trim()}`, () => {
      const err = refusalFromAnswer(status, body, 'http://127.0.0.1:1/proxy');
      assert.ok(err instanceof Class, err.name);
      assert.equal(err.kind, kind);
      assert.equal(err.message, message);
      assert.equal(err.status, status);
      assert.equal(err.name, Class.name);
    });
  }
  assert.equal(refusalFromAnswer(200, '{}'), null);
  assert.equal(refusalFromAnswer(307, ''), null);
});
