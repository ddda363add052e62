// EngineClient: one engine (its base URL and token) and every route of it, for a page.
import { readBody, parseRelayHead } from './body_stream.js';
import { describeEngine, discover } from './discovery.js';
import { withBodyHelpers } from './envelope.js';
import {
  EngineRequestError, MethodNotAllowedError, ProtocolError, SocketRefusedError, TargetError,
} from './errors.js';
import { decodeEventStream } from './sse.js';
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
  // "return".
  async proxy(request, { signal, targetErrors = 'throw' } = {}) {
    const response = await this.request('/proxy', { method: 'POST', json: request, signal });
    let envelope;
    try {
      envelope = await response.json();
    } catch (err) {
      if (signal && signal.aborted) throw signal.reason;
      throw new ProtocolError('the /proxy answer is not a JSON envelope', { url: response.url, cause: err });
    }
    withBodyHelpers(envelope);
    if (envelope.status === 0 && envelope.error && targetErrors === 'throw') {
      throw new TargetError(envelope, { url: request && request.url });
    }
    return envelope;
  }

  // Opens an event stream (POST /sse). Resolves once the target's head has come, with the
  // target's status, the answer headers, the engine's request id, the raw bytes (`chunks()`)
  // and the parsed events (iterate the result itself). The signal cancels the stream at any time;
  // the iteration then rejects with its reason. A target that cannot be reached rejects with a
  // TargetError (the engine answers 502).
  async openEvents(request, { signal } = {}) {
    const response = await this.request('/sse', {
      method: 'POST', json: request, signal, passStatus: isEventStream,
    }).catch(targetFailureOf502);
    if (!isEventStream(response)) {
      throw new ProtocolError('the /sse answer is not an event stream', { url: response.url, status: response.status });
    }
    return streamOf(response, signal);
  }

  // The parsed events of a relayed event stream, as one async iterator.
  async* events(request, { signal } = {}) {
    yield* await this.openEvents(request, { signal });
  }

  // A streamed relay (POST /stream): resolves with the head that the engine sends in its
  // X-Relay-Head header and the body as an async iterable of Uint8Array; a body cut off before
  // its end makes the iteration reject with a StreamCutError. A failure before the target's head
  // (the engine answers 200 with the error envelope as the head and no body) rejects with a
  // TargetError holding that envelope, unless `targetErrors` is "return". An engine without the
  // route rejects with RouteNotFoundError.
  async stream(request, { signal, targetErrors = 'throw' } = {}) {
    const response = await this.request('/stream', { method: 'POST', json: request, signal });
    let head;
    try {
      head = parseRelayHead(response.headers.get('X-Relay-Head'));
    } catch (err) {
      response.body?.cancel().catch(() => {});
      throw new ProtocolError(`the /stream answer has no readable head: ${err.message}`, { url: response.url, cause: err });
    }
    if (head.status === 0 && head.error && targetErrors === 'throw') {
      response.body?.cancel().catch(() => {});
      throw new TargetError(head, { url: request && request.url });
    }
    return { head, requestId: response.headers.get('X-Request-Id'), body: readBody(response, signal) };
  }

  // The /ws URL that tunnels to `target`, with this client's token (see tunnelUrl).
  tunnelUrl(target, options = {}) {
    return tunnelUrl(this.baseUrl, target, { ...options, token: this.token });
  }

  // Opens a tunnel to `target`; resolves with the open WebSocket (binaryType "arraybuffer").
  // A tunnel the engine refuses rejects with the typed reason when the engine tells it on a
  // plain HTTP call (origin, host name, token), otherwise with a SocketRefusedError. A target
  // that cannot be reached opens and then closes with 1011.
  async openTunnel(target, { signal, protocols, closeCodes, WebSocket } = {}) {
    const url = this.tunnelUrl(target, { protocols, closeCodes });
    try {
      return await openSocket(url, { signal, WebSocket });
    } catch (err) {
      throw err instanceof SocketRefusedError ? await this.explainRefusal(err, signal) : err;
    }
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

// The streaming routes answer 502 when the target cannot be reached: a target failure, not a
// refusal of the engine.
function targetFailureOf502(err) {
  if (err instanceof EngineRequestError && err.status === 502) {
    throw new TargetError(null, { message: err.message, status: 502, url: err.url });
  }
  throw err;
}

function isEventStream(response) {
  return (response.headers.get('Content-Type') || '').toLowerCase().startsWith('text/event-stream');
}

function streamOf(response, signal) {
  let consumed = false;
  const take = () => {
    if (consumed) throw new TypeError('the stream is read once: use chunks() or the events, not both');
    consumed = true;
    return readBody(response, signal);
  };
  return {
    status: response.status,
    headers: response.headers,
    requestId: response.headers.get('X-Request-Id'),
    chunks: take,
    [Symbol.asyncIterator]: () => decodeEventStream(take()),
  };
}
