// A relay envelope as the platform's Response: the target's status, reason phrase, headers and
// body bytes (a base64 body decoded). `url` is the address of the final answer (after followed
// redirects) and `redirected` says whether any was followed, as on a fetch answer; the envelope
// itself stays readable as `response.envelope`.
import { envelopeBytes } from './envelope.js';

// Statuses whose answer has no body: a Response built with one would throw.
const NULL_BODY = new Set([204, 205, 304]);

// The target's headers (an envelope's or a /stream head's `headers` object) as a Headers object.
export function headersOf(envelope) {
  const headers = new Headers();
  for (const [name, value] of Object.entries(envelope.headers || {})) {
    try {
      headers.append(name, value);
    } catch {
      // a name or value that the platform's Headers refuses is left out
    }
  }
  return headers;
}

// The Response of a successful relay `envelope` of the request to `requestUrl` with `method`.
// A status that a Response cannot hold (below 200 or above 599) is a TypeError.
export function envelopeToResponse(envelope, { requestUrl = '', method = 'GET' } = {}) {
  if (!(envelope.status >= 200 && envelope.status <= 599)) {
    throw new TypeError(`the target answered status ${envelope.status}, which a Response cannot hold`);
  }
  const bodyless = NULL_BODY.has(envelope.status) || method === 'HEAD';
  const response = new Response(bodyless ? null : envelopeBytes(envelope), {
    status: envelope.status,
    statusText: envelope.statusText || '',
    headers: headersOf(envelope),
  });
  const chain = envelope.redirectChain || [];
  Object.defineProperties(response, {
    url: { value: chain.length ? chain[chain.length - 1].location : requestUrl },
    redirected: { value: chain.length > 0 },
    envelope: { value: envelope },
  });
  return response;
}
