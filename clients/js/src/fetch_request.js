// The arguments of the platform's fetch(input, init) turned into the engine's request record:
// method, URL, headers, and the body in the member that carries it without loss. Text goes as
// "body"; a Blob, File, ArrayBuffer or typed array as base64 with "bodyEncoding": "base64"; a
// FormData as "multipart" parts (files as base64 "data"); URLSearchParams as its
// form-urlencoded text. A Content-Type the caller did not set is the one fetch itself would
// send (a form's is written by the engine, with its boundary).
import { bytesToBase64, encodeBody } from './base64.js';

const BODYLESS = new Set(['GET', 'HEAD']);

// The request members of `init` that the platform's fetch does not have, passed on as they are.
const RELAY_MEMBERS = ['settings', 'tls', 'proxy', 'include', 'auth'];

function isBlob(value) {
  return typeof Blob !== 'undefined' && value instanceof Blob;
}

function isFormData(value) {
  return typeof FormData !== 'undefined' && value instanceof FormData;
}

// The pieces of a body: `body` and `bodyEncoding`, or `multipart`, and the Content-Type that
// goes with it (undefined: none; null: take the caller's away, the engine writes its own).
export async function convertBody(body) {
  if (body === undefined || body === null) return { members: {} };
  if (typeof body === 'string') {
    return { members: { body }, contentType: 'text/plain;charset=UTF-8' };
  }
  if (body instanceof URLSearchParams) {
    return { members: { body: body.toString() }, contentType: 'application/x-www-form-urlencoded;charset=UTF-8' };
  }
  if (isFormData(body)) {
    const multipart = [];
    for (const [name, value] of body.entries()) {
      if (typeof value === 'string') {
        multipart.push({ name, value });
      } else {
        const part = { name, filename: value.name === undefined ? 'blob' : value.name, data: await encodeBody(value) };
        if (value.type) part.contentType = value.type;
        multipart.push(part);
      }
    }
    return { members: { multipart }, contentType: null };
  }
  if (isBlob(body)) {
    return { members: { body: await encodeBody(body), bodyEncoding: 'base64' }, contentType: body.type || undefined };
  }
  if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
    return { members: { body: bytesToBase64(body), bodyEncoding: 'base64' } };
  }
  if (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream) {
    throw new TypeError('a ReadableStream body cannot be relayed: pass a Blob, an ArrayBuffer, a FormData or a text');
  }
  return { members: { body: String(body) }, contentType: 'text/plain;charset=UTF-8' };
}

// The names that fetch writes in capitals whatever their case; any other method is kept as given.
const NORMALIZED = new Set(['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT']);

function normalizeMethod(method) {
  const upper = String(method).toUpperCase();
  return NORMALIZED.has(upper) ? upper : String(method);
}

// The fetch arguments' parts: a Request object's own, overridden by `init`.
async function partsOf(input, init) {
  if (typeof Request !== 'undefined' && input instanceof Request) {
    const method = init.method || input.method;
    const hasBody = init.body !== undefined || !BODYLESS.has(normalizeMethod(method));
    return {
      url: input.url,
      method,
      headers: init.headers !== undefined ? init.headers : input.headers,
      body: init.body !== undefined ? init.body : (hasBody && input.body ? await input.blob() : undefined),
      signal: init.signal || input.signal,
      redirect: init.redirect || input.redirect,
    };
  }
  return {
    url: String(input instanceof URL ? input.href : input),
    method: init.method || 'GET',
    headers: init.headers,
    body: init.body,
    signal: init.signal,
    redirect: init.redirect || 'follow',
  };
}

// The request record for fetch(input, init), and the parts of the call that are not members
// of it: the signal and the redirect mode. Rejects with a TypeError where fetch would
// (a body with GET or HEAD, a URL that is not absolute).
export async function fetchToRequest(input, init = {}) {
  const parts = await partsOf(input, init);
  const method = normalizeMethod(parts.method);
  let url;
  try {
    url = new URL(parts.url).href;
  } catch {
    throw new TypeError(`fetch needs an absolute URL for the target, not ${JSON.stringify(parts.url)}`);
  }
  if (parts.body !== undefined && parts.body !== null && BODYLESS.has(method)) {
    throw new TypeError(`a ${method} request cannot have a body`);
  }
  const headers = {};
  for (const [name, value] of new Headers(parts.headers || {})) headers[name] = value;
  const { members, contentType } = await convertBody(parts.body);
  if (contentType === null) delete headers['content-type'];
  else if (contentType !== undefined && headers['content-type'] === undefined) headers['content-type'] = contentType;
  const request = { method, url, headers, ...members };
  for (const name of RELAY_MEMBERS) {
    if (init[name] !== undefined) request[name] = init[name];
  }
  const redirect = parts.redirect || 'follow';
  if (redirect !== 'follow') {
    request.settings = { ...(request.settings || {}), followRedirects: false };
  }
  return { request, signal: parts.signal, redirect };
}
