// fetch(input, init) as a request record, and an envelope as a Response: the pure parts of
// client.fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fetchToRequest } from '../src/fetch_request.js';
import { envelopeToResponse } from '../src/fetch_response.js';
import { base64ToBytes, bytesToBase64 } from '../src/base64.js';

const URL_ = 'https://api.example/upload';
const bytes = new Uint8Array([0, 1, 2, 250, 255]);

test('each body kind becomes the members that carry it', async (t) => {
  const form = new FormData();
  form.append('description', 'quarterly report');
  form.append('file', new File([bytes], 'report.bin', { type: 'application/x-report' }));
  form.append('blob', new Blob(['plain']));
  // [name, init, expected members besides method and url]
  const cases = [
    ['text', { method: 'POST', body: 'h\u00e9llo' },
      { headers: { 'content-type': 'text/plain;charset=UTF-8' }, body: 'h\u00e9llo' }],
    ['text with the caller\'s type', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } },
      { headers: { 'content-type': 'application/json' }, body: '{}' }],
    ['URLSearchParams', { method: 'POST', body: new URLSearchParams({ q: 'a b', r: '&' }) },
      { headers: { 'content-type': 'application/x-www-form-urlencoded;charset=UTF-8' }, body: 'q=a+b&r=%26' }],
    ['ArrayBuffer', { method: 'PUT', body: bytes.buffer }, { headers: {}, body: 'AAEC+v8=', bodyEncoding: 'base64' }],
    ['typed array view', { method: 'PUT', body: bytes.subarray(1, 3) }, { headers: {}, body: 'AQI=', bodyEncoding: 'base64' }],
    ['Blob with its type', { method: 'PUT', body: new Blob([bytes], { type: 'image/png' }) },
      { headers: { 'content-type': 'image/png' }, body: 'AAEC+v8=', bodyEncoding: 'base64' }],
    ['FormData: text and file parts, the caller\'s Content-Type dropped',
      { method: 'POST', body: form, headers: { 'Content-Type': 'multipart/form-data; boundary=wrong' } },
      { headers: {}, multipart: [
        { name: 'description', value: 'quarterly report' },
        { name: 'file', filename: 'report.bin', contentType: 'application/x-report', data: 'AAEC+v8=' },
        { name: 'blob', filename: 'blob', data: bytesToBase64(new TextEncoder().encode('plain')) },
      ] }],
    ['no body', {}, { headers: {} }],
  ];
  for (const [name, init, expected] of cases) {
    await t.test(name, async () => {
      const { request } = await fetchToRequest(URL_, init);
      assert.deepEqual(request, { method: init.method || 'GET', url: URL_, ...expected });
    });
  }
});

test('method, URL, headers, redirect mode and engine members', async (t) => {
  await t.test('standard methods in capitals, others as written', async () => {
    assert.equal((await fetchToRequest(URL_, { method: 'delete' })).request.method, 'DELETE');
    assert.equal((await fetchToRequest(URL_, { method: 'patch', body: 'x' })).request.method, 'patch');
  });
  await t.test('a URL object and a Request', async () => {
    assert.equal((await fetchToRequest(new URL(URL_))).request.url, URL_);
    const input = new Request(URL_, { method: 'POST', body: 'from the request', headers: { 'X-A': '1' } });
    const { request } = await fetchToRequest(input);
    assert.deepEqual(request, { method: 'POST', url: URL_, headers: { 'x-a': '1', 'content-type': 'text/plain;charset=UTF-8' },
      body: bytesToBase64(new TextEncoder().encode('from the request')), bodyEncoding: 'base64' });
  });
  await t.test('Headers and pairs', async () => {
    const pairs = [['Accept', 'a'], ['accept', 'b']];
    assert.deepEqual((await fetchToRequest(URL_, { headers: pairs })).request.headers, { accept: 'a, b' });
    assert.deepEqual((await fetchToRequest(URL_, { headers: new Headers({ 'X-Y': 'z' }) })).request.headers, { 'x-y': 'z' });
  });
  await t.test('redirect other than follow stops at the first', async () => {
    const { request, redirect } = await fetchToRequest(URL_, { redirect: 'manual', settings: { timeoutMs: 5 } });
    assert.equal(redirect, 'manual');
    assert.deepEqual(request.settings, { timeoutMs: 5, followRedirects: false });
  });
  await t.test('engine members pass through, the signal is kept apart', async () => {
    const signal = new AbortController().signal;
    const tls = { ca: '-----BEGIN CERTIFICATE-----' };
    const result = await fetchToRequest(URL_, { signal, tls, proxy: '', include: ['connection'] });
    assert.equal(result.signal, signal);
    assert.deepEqual(result.request, { method: 'GET', url: URL_, headers: {}, tls, proxy: '', include: ['connection'] });
  });
  await t.test('what fetch refuses', async () => {
    await assert.rejects(fetchToRequest(URL_, { body: 'x' }), TypeError);
    await assert.rejects(fetchToRequest(URL_, { method: 'head', body: 'x' }), TypeError);
    await assert.rejects(fetchToRequest('/relative'), TypeError);
    await assert.rejects(fetchToRequest(URL_, { method: 'POST', body: new ReadableStream() }), TypeError);
  });
});

const envelope = (members) => ({
  status: 200, statusText: 'OK', headers: {}, body: '', bodyEncoding: 'utf8', contentType: '', ...members,
});

test('an envelope as a Response', async (t) => {
  await t.test('text body, status, headers, final URL', async () => {
    const response = envelopeToResponse(envelope({
      status: 201, statusText: 'Created', headers: { 'Content-Type': 'application/json', 'X-Id': '7' },
      body: '{"id":7}', redirectChain: [{ status: 302, location: 'https://api.example/items/7' }],
    }), { requestUrl: URL_ });
    assert.equal(response.status, 201);
    assert.equal(response.statusText, 'Created');
    assert.equal(response.headers.get('x-id'), '7');
    assert.deepEqual(await response.json(), { id: 7 });
    assert.equal(response.url, 'https://api.example/items/7');
    assert.equal(response.redirected, true);
    assert.equal(response.envelope.status, 201);
  });
  await t.test('base64 body as bytes', async () => {
    const response = envelopeToResponse(envelope({ body: 'AAEC+v8=', bodyEncoding: 'base64' }), { requestUrl: URL_ });
    assert.deepEqual(new Uint8Array(await response.arrayBuffer()), base64ToBytes('AAEC+v8='));
    assert.equal(response.url, URL_);
    assert.equal(response.redirected, false);
  });
  await t.test('no body for 204, 304 and HEAD', async () => {
    assert.equal(envelopeToResponse(envelope({ status: 204, body: '' })).body, null);
    assert.equal(envelopeToResponse(envelope({ status: 304, body: '' })).body, null);
    assert.equal(envelopeToResponse(envelope({ body: '' }), { method: 'HEAD' }).body, null);
  });
  await t.test('a header value the platform refuses is left out, the others kept', () => {
    const response = envelopeToResponse(envelope({ headers: { 'X-Wide': '\u4e2d', 'X-Kept': 'caf\u00e9' } }));
    assert.equal(response.headers.has('x-wide'), false);
    assert.equal(response.headers.get('x-kept'), 'caf\u00e9');
  });
  await t.test('a status a Response cannot hold', () => {
    assert.throws(() => envelopeToResponse(envelope({ status: 999 })), TypeError);
  });
});
