// The failures a page meets, as typed values: every one is an EngineError whose `kind` tells
// them apart without instanceof (handy across bundles). Aborts are never wrapped: a cancelled
// call rejects with the AbortError (or the reason) of its signal, as fetch does.

export class EngineError extends Error {
  constructor(kind, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = new.target.name;
    this.kind = kind;
    this.status = details.status;
    this.url = details.url;
  }
}

// No engine answered at all: nothing listens, the port is wrong, or the time bound passed.
export class EngineUnreachableError extends EngineError {
  constructor(message, details = {}) {
    super('unreachable', message, details);
    this.attempts = details.attempts || [];
  }
}

// 403 {"error":"Origin not allowed"}: ALLOWED_ORIGINS does not list this page's origin. A page
// cannot read that answer (it carries no CORS permission), so in a browser the client infers it:
// the engine is reachable, but refuses to share its answer with this origin.
export class OriginNotAllowedError extends EngineError {
  constructor(message, details = {}) {
    super('origin-not-allowed', message, details);
    this.port = details.port;
    this.attempts = details.attempts || [];
  }
}

// 403 {"error":"Host not allowed"}: the engine was addressed by a name other than localhost,
// 127.0.0.1 or [::1].
export class HostNotAllowedError extends EngineError {
  constructor(message, details = {}) { super('host-not-allowed', message, details); }
}

// 401 {"error":"Token required"}: the engine requires its token and none or a wrong one was sent.
export class TokenRequiredError extends EngineError {
  constructor(message, details = {}) { super('token-required', message, details); }
}

// 405: the route exists but not for this method.
export class MethodNotAllowedError extends EngineError {
  constructor(message, details = {}) { super('method-not-allowed', message, details); }
}

// 404 "404 page not found": this engine has no such route (an older engine, say).
export class RouteNotFoundError extends EngineError {
  constructor(message, details = {}) { super('route-not-found', message, details); }
}

// Any other refusal of the engine (400 invalid request, 404 file not found, 429, 502, ...), with
// the engine's own message.
export class EngineRequestError extends EngineError {
  constructor(message, details = {}) { super('request-refused', message, details); }
}

// The engine refused the request record itself before sending anything: it is malformed (not
// JSON, a member of the wrong kind, bad base64 or form parts, an unusable proxy or TLS material,
// no URL, a method or URL that cannot be sent). The page's own fault, so it never counts as a
// target failure. `envelope` is the error envelope (or /stream head) that says so; null for the
// plain 400 answer of /sse.
export class RequestError extends EngineError {
  constructor(message, details = {}) {
    super('invalid-request', message, details);
    this.envelope = details.envelope || null;
  }
}

// The texts with which the engine's error envelope refuses a request record it could not use.
const REQUEST_FAULTS = ['Invalid JSON payload: ', 'Failed to create request: '];
const NO_URL = 'Target URL is required';

// True when an error envelope's (or a /stream error head's) "error" is the engine's refusal of
// the request record rather than a failure of the target.
export function isRequestFault(errorText) {
  const text = String(errorText || '');
  return text === NO_URL || REQUEST_FAULTS.some((prefix) => text.startsWith(prefix));
}

// The typed error of a failed relay (an envelope or a /stream head with status 0 and "error"):
// a RequestError when the engine refused the record, a TargetError otherwise.
export function relayFailureOf(envelope, details = {}) {
  if (isRequestFault(envelope.error)) return new RequestError(envelope.error, { ...details, envelope });
  return new TargetError(envelope, details);
}

// The engine did its part but the target failed: the envelope with status 0 and "error" of a
// relay, or (envelope null) the 502 answer of a stream whose target could not be reached.
export class TargetError extends EngineError {
  constructor(envelope, details = {}) {
    super('target-failed', (envelope && envelope.error) || details.message || 'the target request failed', details);
    this.envelope = envelope || null;
  }
}

// A streamed answer broke off before its end.
export class StreamCutError extends EngineError {
  constructor(message, details = {}) { super('stream-cut', message, details); }
}

// A WebSocket route closed before it opened, for a reason the browser does not show (the target
// refused, or the engine refused the handshake).
export class SocketRefusedError extends EngineError {
  constructor(message, details = {}) { super('socket-refused', message, details); }
}

// The engine answered something this client cannot read (not the engine, or a broken answer).
export class ProtocolError extends EngineError {
  constructor(message, details = {}) { super('protocol', message, details); }
}

// The "error" member of an engine's JSON error body, or the text itself when it is not one.
export function errorMessageOf(bodyText) {
  const text = String(bodyText || '').trim();
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch {
    // a plain text answer
  }
  return text;
}

// The typed error for an engine answer that is a refusal (`status` and its body text), or null
// for any other status. Pure: it reads the status and the engine's message only.
export function refusalFromAnswer(status, bodyText, url) {
  if (status < 400) return null;
  const message = errorMessageOf(bodyText);
  const details = { status, url };
  if (status === 401 && message === 'Token required') return new TokenRequiredError(message, details);
  if (status === 403 && message === 'Origin not allowed') return new OriginNotAllowedError(message, details);
  if (status === 403 && message === 'Host not allowed') return new HostNotAllowedError(message, details);
  if (status === 405) return new MethodNotAllowedError(message || 'Method not allowed', details);
  if (status === 404 && message === '404 page not found') return new RouteNotFoundError(message, details);
  return new EngineRequestError(message || `engine answered ${status}`, details);
}

// True for the rejection of a cancelled call (an AbortSignal's reason, or a DOMException named
// AbortError or TimeoutError).
export function isAbort(err, signal) {
  if (signal && signal.aborted && err === signal.reason) return true;
  return !!err && (err.name === 'AbortError' || err.name === 'TimeoutError');
}
