// One HTTP call to the engine, with the token header and the typed refusals. A call that fails
// without an answer the page may read is told apart by a second look at /health in "no-cors"
// mode, whose answer the browser never hides from the page's code in full: it only says whether
// anything answered. Something answered: the engine refused to share its answer with this page
// (its origin is not listed, or the engine was reached by a name it refuses). Nothing answered:
// the engine is unreachable.
import {
  EngineUnreachableError, HostNotAllowedError, OriginNotAllowedError, isAbort, refusalFromAnswer,
} from './errors.js';
import { isLoopbackBase } from './ports.js';
import { anySignal, timeoutSignal } from './signals.js';

// The header that carries the engine token on HTTP routes.
export const TOKEN_HEADER = 'X-Torvex-Engine';

// How long the second look at /health may take.
const REACH_CHECK_MS = 3000;

// The typed error for a call to `baseUrl` that failed with `err` before any readable answer.
export async function classifyFailure(baseUrl, err, signal) {
  const url = new URL('/health', baseUrl).href;
  try {
    await fetch(url, { mode: 'no-cors', cache: 'no-store', signal: anySignal([signal, timeoutSignal(REACH_CHECK_MS)]) });
  } catch {
    if (signal && signal.aborted) throw signal.reason;
    return new EngineUnreachableError(`no engine answers at ${baseUrl}`, { url: baseUrl, cause: err });
  }
  if (!isLoopbackBase(baseUrl)) {
    return new HostNotAllowedError(
      `the engine refuses the host name of ${baseUrl}; use 127.0.0.1 or localhost`,
      { status: 403, url: baseUrl, cause: err });
  }
  return new OriginNotAllowedError(
    'the engine does not allow this page\'s origin (ALLOWED_ORIGINS does not list it)',
    { status: 403, url: baseUrl, cause: err });
}

// Sends one request to the engine. Resolves with the Response when the engine accepted it (any
// status below 400, and every answer of a route that passes on the target's status, see
// `passStatus`); rejects with a typed EngineError for a refusal or an unreachable engine, and
// with the signal's reason when cancelled.
//   json      a value sent as the JSON body (Content-Type: application/json)
//   passStatus(response) true when `response` is the route's own answer whatever its status
export async function engineFetch(baseUrl, path, { method = 'GET', json, token, signal, passStatus } = {}) {
  const url = new URL(path, baseUrl).href;
  const headers = {};
  if (json !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers[TOKEN_HEADER] = token;
  let response;
  try {
    response = await fetch(url, {
      method,
      headers,
      body: json === undefined ? undefined : JSON.stringify(json),
      cache: 'no-store',
      signal,
    });
  } catch (err) {
    if (signal && signal.aborted) throw signal.reason;
    if (isAbort(err)) throw err;
    throw await classifyFailure(baseUrl, err, signal);
  }
  if (response.status < 400 || (passStatus && passStatus(response))) return response;
  throw refusalFromAnswer(response.status, await response.text(), url);
}
