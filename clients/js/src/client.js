// EngineClient: one engine (its base URL and token) and every route of it, for a page.
import { readBody, parseRelayHead } from './body_stream.js';
import { describeEngine, discover } from './discovery.js';
import { withBodyHelpers } from './envelope.js';
import {
  EngineRequestError, MethodNotAllowedError, ProtocolError, RequestError, SocketRefusedError,
  TargetError, isRequestFault, relayFailureOf,
} from './errors.js';
import { eventsOf, reconnecting, usesStreamRoute } from './event_streams.js';
import { fetchToRequest } from './fetch_request.js';
import { envelopeToResponse, headersOf } from './fetch_response.js';
import { withSafeSettings } from './settings.js';
import { openSocket, socketMessages } from './socket.js';
import { engineFetch } from './transport.js';
import { tunnelUrl, watchHubUrl } from './urls.js';

export class EngineClient {
  // baseUrl: the engine's base URL (http://127.0.0.1:10533); token: the engine token, when the
  // engine requires one (its /health lists "tokenRequired").
  constructor({ baseUrl, token } = {}) {
    if (!baseUrl) throw new TypeError('EngineClient needs a baseUrl (or use EngineClient.discover)');
    this.baseUrl = new URL(baseUrl).origin;
    this.token = token || undefined;
  }

  // Finds the engine on its candidate ports (see discover) and returns a client for it; the
  // discovery result is kept as `client.engine`.
  static async discover({ token, ...options } = {}) {
    const found = await discover(options);
    const client = new EngineClient({ baseUrl: found.baseUrl, token });
    client.engine = found;
    return client;
  }

  // One call to a route with the token header and the typed refusals; the Response of an
  // accepted call.
  request(path, { method = 'GET', json, signal, passStatus } = {}) {
    return engineFetch(this.baseUrl, path, { method, json, token: this.token, signal, passStatus });
  }

  // The engine's health report and what it says (name, version, features, tokenRequired).
  async health({ signal } = {}) {
    const response = await this.request('/health', { signal });
    return describeEngine(this.baseUrl, await response.json());
  }

  // Relays one request (POST /proxy). Resolves with the envelope as the engine sent it, with
  // text(), bytes(), json() and blob() for its body. A target failure (the envelope's status 0
  // with "error") rejects with a TargetError holding the envelope, unless `targetErrors` is
  // "return"; a request record the engine refused rejects with a RequestError either way. A
  // "settings" block gets verifySsl and followRedirects (true) when it leaves them out.
  async proxy(request, { signal, targetErrors = 'throw' } = {}) {
    const response = await this.request('/proxy', { method: 'POST', json: withSafeSettings(request), signal });
    let envelope;
    try {
      envelope = await response.json();
    } catch (err) {
      if (signal && signal.aborted) throw signal.reason;
      throw new ProtocolError('the /proxy answer is not a JSON envelope', { url: response.url, cause: err });
    }
    withBodyHelpers(envelope);
    throwIfFailed(envelope, targetErrors, request);
    return envelope;
  }

  // The platform's fetch, through the engine: `input` and `init` as fetch takes them (a URL or a
  // Request; method, headers, body, signal, redirect), plus the request members `settings`,
  // `tls`, `proxy`, `include` and `auth` in `init`. Resolves with a standard Response of the
  // target's answer (its `envelope` member holds the engine's envelope). A target that cannot
  // be reached rejects with a TargetError, a request the engine refuses with a RequestError.
  // redirect "manual" answers the first redirect itself; "error" rejects with a TypeError on one.
  async fetch(input, init = {}) {
    const { request, signal, redirect } = await fetchToRequest(input, init);
    const envelope = await this.proxy(request, { signal });
    if (redirect === 'error' && envelope.status >= 300 && envelope.status < 400 && envelope.headers.Location) {
      throw new TypeError(`the target answered a redirect (${envelope.status}) and redirect is "error"`);
    }
    return envelopeToResponse(envelope, { requestUrl: request.url, method: request.method });
  }

  // Opens an event stream. Resolves once the target's head has come, with the target's status,
  // the answer headers, the engine's request id, the raw bytes (`chunks()`) and the parsed
  // events (iterate the result itself). The signal cancels the stream at any time; the
  // iteration then rejects with its reason. A target that cannot be reached rejects with a
  // TargetError, a request the engine refuses with a RequestError.
  // /sse sends neither a body nor auth, so a request with `body`, `multipart` or `auth` goes
  // through POST /stream instead (`via`: "auto", the default; "sse" or "stream" to choose).
  async openEvents(request, { signal, via = 'auto', lastEventId } = {}) {
    const record = withLastEventId(withSafeSettings(request), lastEventId);
    const route = via === 'auto' ? (usesStreamRoute(record) ? 'stream' : 'sse') : via;
    if (route === 'stream') {
      const { head, requestId, body } = await this.stream(record, { signal });
      return eventsOf({ status: head.status, headers: headersOf(head), requestId }, body, { lastEventId });
    }
    const response = await this.request('/sse', {
      method: 'POST', json: record, signal, passStatus: isEventStream,
    }).catch(streamFailureOf);
    if (!isEventStream(response)) {
      throw new ProtocolError('the /sse answer is not an event stream', { url: response.url, status: response.status });
    }
    return eventsOf({
      status: response.status, headers: response.headers, requestId: response.headers.get('X-Request-Id'),
    }, readBody(response, signal), { lastEventId });
  }

  // The parsed events of a relayed event stream, as one async iterator. With `reconnect`, a
  // stream that ends or breaks off is opened again after the stream's `retry:` time (or
  // `retryMs`, 3000 by default), with a Last-Event-ID header naming the last event id seen,
  // until the signal fires or the iteration is left; `maxRetries` bounds the reconnections in a
  // row that bring no event (default: no bound).
  async* events(request, { signal, via, reconnect = false, retryMs, maxRetries } = {}) {
    const open = (lastEventId) => this.openEvents(request, { signal, via, lastEventId });
    if (!reconnect) {
      yield* await open(undefined);
      return;
    }
    yield* reconnecting(open, { signal, retryMs, maxRetries });
  }

  // A streamed relay (POST /stream): resolves with the head that the engine sends in its
  // X-Relay-Head header and the body as an async iterable of Uint8Array; a body cut off before
  // its end makes the iteration reject with a StreamCutError. A failure before the target's head
  // (the engine answers 200 with the error envelope as the head and no body) rejects with a
  // TargetError holding that envelope, unless `targetErrors` is "return"; a request record the
  // engine refused rejects with a RequestError either way. An engine without the route rejects
  // with RouteNotFoundError.
  async stream(request, { signal, targetErrors = 'throw' } = {}) {
    const response = await this.request('/stream', { method: 'POST', json: withSafeSettings(request), signal })
      .catch(streamFailureOf);
    let head;
    try {
      head = parseRelayHead(response.headers.get('X-Relay-Head'));
    } catch (err) {
      response.body?.cancel().catch(() => {});
      throw new ProtocolError(`the /stream answer has no readable head: ${err.message}`, { url: response.url, cause: err });
    }
    if (head.status === 0 && head.error) {
      try {
        throwIfFailed(head, targetErrors, request);
      } catch (err) {
        response.body?.cancel().catch(() => {});
        throw err;
      }
    }
    return { head, requestId: response.headers.get('X-Request-Id'), body: readBody(response, signal) };
  }

  // The /ws URL that tunnels to `target`, with this client's token (see tunnelUrl).
  tunnelUrl(target, options = {}) {
    return tunnelUrl(this.baseUrl, target, { ...options, token: this.token });
  }

  // Opens a tunnel to `target`; resolves with the open WebSocket (binaryType "arraybuffer").
  // `protocols` are offered to the target (the /ws "protocol" parameters) and by the page's own
  // socket, so `socket.protocol` is the target's choice; `closeCodes` passes close codes on;
  // `tlsProfile` names a TLS profile for a wss:// target (see createTlsProfile). A tunnel the
  // engine refuses rejects with the typed reason when the engine tells it on a plain HTTP call
  // (origin, host name, token, a bad parameter), otherwise with a SocketRefusedError. A target
  // that cannot be reached opens and then closes with 1011.
  async openTunnel(target, { signal, protocols, closeCodes, tlsProfile, WebSocket } = {}) {
    const url = this.tunnelUrl(target, { protocols, closeCodes, tlsProfile });
    try {
      return await openSocket(url, { signal, WebSocket, protocols });
    } catch (err) {
      throw err instanceof SocketRefusedError ? await this.explainRefusal(err, signal) : err;
    }
  }

  // Registers TLS material for wss:// tunnels (POST /tls-profiles): `tls` holds the members of a
  // request's "tls" (ca, cert, key, pkcs12, passphrase, serverName, caOnly). Resolves with the
  // profile ({authorities, caOnly, created, hasCertificate, id, serverName, subject}); faulty
  // material rejects with an EngineRequestError (400) naming the fault, a full store with one
  // of status 429.
  async createTlsProfile(tls, { signal } = {}) {
    const response = await this.request('/tls-profiles', { method: 'POST', json: tls, signal });
    return response.json();
  }

  // The registered TLS profiles, oldest first: {limit, profiles}.
  async listTlsProfiles({ signal } = {}) {
    const response = await this.request('/tls-profiles', { signal });
    return response.json();
  }

  // Removes a TLS profile (tunnels open with it keep running). An unknown id rejects with an
  // EngineRequestError of status 404.
  async deleteTlsProfile(id, { signal } = {}) {
    const response = await this.request(`/tls-profiles/${encodeURIComponent(id)}`, { method: 'DELETE', signal });
    await response.body?.cancel();
  }

  // Registers a spec file for watching (POST /watch-spec); resolves with the engine's answer
  // ({collectionId, filePath, lastModTime, message, success}).
  async registerSpec({ filePath, collectionId = '' }, { signal } = {}) {
    const response = await this.request('/watch-spec', { method: 'POST', json: { filePath, collectionId }, signal });
    return response.json();
  }

  // Joins the change hub (/watch-spec/ws). Resolves, once joined, with a subscription: iterate
  // it for the change notices ({collectionId, content, filePath, timestamp, type}), or pass
  // `onChange` (and `onError`) to have them delivered; `close()` (or the signal) unsubscribes.
  // `filePath` keeps only the notices of that file.
  async changes({ signal, onChange, onError, filePath, WebSocket } = {}) {
    let socket;
    try {
      socket = await openSocket(watchHubUrl(this.baseUrl, { token: this.token }), { signal, WebSocket });
    } catch (err) {
      throw err instanceof SocketRefusedError ? await this.explainRefusal(err, signal, HUB_RULE) : err;
    }
    const keep = filePath === undefined ? () => true : (n) => n.filePath === filePath;
    const deliver = onChange && ((notice) => { if (keep(notice)) onChange(notice); });
    const messages = socketMessages(socket, { decode: JSON.parse, onMessage: deliver, onError, signal });
    if (deliver) return { close: messages.close, [Symbol.asyncIterator]: () => messages[Symbol.asyncIterator]() };
    return {
      close: messages.close,
      async* [Symbol.asyncIterator]() {
        for await (const notice of messages) if (keep(notice)) yield notice;
      },
    };
  }

  // Watches one spec file: joins the change hub first (so no change is missed), then registers
  // the file; resolves with the subscription of `changes` for that file, with the engine's
  // answer as `registration`.
  async watch({ filePath, collectionId = '' }, options = {}) {
    const subscription = await this.changes({ ...options, filePath });
    try {
      subscription.registration = await this.registerSpec({ filePath, collectionId }, options);
    } catch (err) {
      subscription.close();
      throw err;
    }
    return subscription;
  }

  // Why a WebSocket route refused: a cheap GET to /watch-spec passes the same origin and token
  // checks as the acting routes and then answers 405 without doing anything; its typed refusal
  // is the reason. When it passes, the socket's own rules (`rule`) are the likely reason.
  async explainRefusal(socketError, signal, rule = '') {
    try {
      await this.request('/watch-spec', { signal });
    } catch (err) {
      if (!(err instanceof MethodNotAllowedError)) return err;
    }
    if (rule) socketError.message += `; ${rule}`;
    return socketError;
  }
}

// The change hub admits only pages of an origin that ALLOWED_ORIGINS lists (never under "*"),
// and only processes of the engine's own user.
const HUB_RULE = 'the change hub admits only pages of an origin listed in ALLOWED_ORIGINS (never under the default *)';

// Throws the typed error of a failed relay's envelope (or /stream head): always for a request
// the engine refused, for a target failure only when `targetErrors` is "throw".
function throwIfFailed(envelope, targetErrors, request) {
  if (envelope.status !== 0 || !envelope.error) return;
  if (targetErrors === 'throw' || isRequestFault(envelope.error)) {
    throw relayFailureOf(envelope, { url: request && request.url });
  }
}

// A request record with a Last-Event-ID header (when `lastEventId` is a non-empty text).
function withLastEventId(request, lastEventId) {
  if (!lastEventId) return request;
  return { ...request, headers: { ...(request.headers || {}), 'Last-Event-ID': lastEventId } };
}

// The streaming routes answer 400 to a request record they cannot use (the page's fault) and
// 502 when the target cannot be reached (a target failure, not a refusal of the engine).
function streamFailureOf(err) {
  if (err instanceof EngineRequestError && err.status === 400) {
    throw new RequestError(err.message, { status: 400, url: err.url });
  }
  if (err instanceof EngineRequestError && err.status === 502) {
    throw new TargetError(null, { message: err.message, status: 502, url: err.url });
  }
  throw err;
}

function isEventStream(response) {
  return (response.headers.get('Content-Type') || '').toLowerCase().startsWith('text/event-stream');
}
