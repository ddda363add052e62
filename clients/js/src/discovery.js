// Finding the engine: GET /health on every candidate port at once, each look bounded in time and
// the whole search too. The first port in the engine's own order that answers as the engine
// wins (the engine binds the first free port of that order), and the other looks are cancelled.
import { EngineUnreachableError, OriginNotAllowedError, ProtocolError, isAbort } from './errors.js';
import { CANDIDATE_PORTS } from './ports.js';
import { anySignal, throwIfAborted, timeoutSignal } from './signals.js';
import { engineBaseUrl } from './urls.js';

// What /health tells about the engine at `baseUrl`. Throws ProtocolError when the answer is not
// an engine's health report.
export function describeEngine(baseUrl, health) {
  if (!health || typeof health !== 'object' || health.status !== 'online'
      || typeof health.engine !== 'string' || typeof health.features !== 'object' || !health.features) {
    throw new ProtocolError(`${baseUrl}/health is not an engine's health report`, { url: baseUrl });
  }
  const url = new URL(baseUrl);
  return {
    baseUrl: url.origin,
    port: Number(url.port || (url.protocol === 'https:' ? 443 : 80)),
    engine: health.engine,
    version: health.version,
    features: health.features,
    tokenRequired: health.features.tokenRequired === true,
    health,
  };
}

// Reads /health of one base URL. Resolves with the engine's description; rejects with the
// fetch failure, the time bound's TimeoutError or a ProtocolError.
export async function probe(baseUrl, { signal, timeoutMs = 1000 } = {}) {
  const bounded = anySignal([signal, timeoutSignal(timeoutMs)]);
  const response = await fetch(new URL('/health', baseUrl).href, { cache: 'no-store', signal: bounded });
  if (response.status !== 200) {
    throw new ProtocolError(`${baseUrl}/health answered ${response.status}`, { url: baseUrl, status: response.status });
  }
  let health;
  try {
    health = await response.json();
  } catch (err) {
    throw new ProtocolError(`${baseUrl}/health is not JSON`, { url: baseUrl, cause: err });
  }
  return describeEngine(baseUrl, health);
}

// True when something answers HTTP at `baseUrl`, whatever its CORS headers: a "no-cors" request
// resolves with an opaque answer from any server and fails only when nothing answers. In a
// browser, a /health look that failed while this succeeds means an engine that does not admit
// this page's origin (its /health carries no Access-Control-Allow-Origin for it).
export async function answersAtAll(baseUrl, { signal, timeoutMs = 1000 } = {}) {
  const bounded = anySignal([signal, timeoutSignal(timeoutMs)]);
  try {
    await fetch(new URL('/health', baseUrl).href, { mode: 'no-cors', cache: 'no-store', signal: bounded });
    return true;
  } catch {
    return false;
  }
}

// The fix a refused page's user needs, for the error's message.
function admitOriginAdvice(origin) {
  const listed = origin || 'this page\'s origin';
  return `add ${listed} to the engine's ALLOWED_ORIGINS (ALLOWED_ORIGINS=${origin || 'https://your.app'}; `
    + 'for the packaged user service in ~/.config/torvex-engine/engine.env, then '
    + '`systemctl --user restart torvex-engine`)';
}

function outcomeOf(err) {
  if (err instanceof ProtocolError) return 'not-engine';
  if (isAbort(err)) return 'timeout';
  return 'no-answer';
}

// Finds the engine. Options:
//   ports         the ports to try, in order (default: the engine's candidate ports)
//   host          the loopback name to use (default 127.0.0.1)
//   timeoutMs     bound of the whole search (default 3000)
//   portTimeoutMs bound of one port's look (default 1500)
//   signal        cancels the search
// Resolves with {baseUrl, port, engine, version, features, tokenRequired, health}; rejects with
// OriginNotAllowedError when a port that gave no readable answer still answers a "no-cors"
// request (an engine that does not admit this page's origin: the error's message says how to
// admit it, its `port` names the port), otherwise with EngineUnreachableError (its `attempts`
// list says what each port gave), or with the signal's reason.
export async function discover({
  ports = CANDIDATE_PORTS, host = '127.0.0.1', timeoutMs = 3000, portTimeoutMs = 1500, signal,
} = {}) {
  throwIfAborted(signal);
  const stop = new AbortController();
  const whole = anySignal([signal, stop.signal, timeoutSignal(timeoutMs)]);
  const looks = ports.map((port) => probe(engineBaseUrl(port, host), { signal: whole, timeoutMs: portTimeoutMs })
    .then((found) => ({ found }), (err) => ({ err })));
  const attempts = [];
  try {
    for (let i = 0; i < ports.length; i += 1) {
      const { found, err } = await looks[i];
      throwIfAborted(signal);
      if (found) return found;
      attempts.push({ port: ports[i], outcome: outcomeOf(err), message: err.message });
    }
  } finally {
    stop.abort();
  }
  const origin = globalThis.location?.origin;
  for (const attempt of attempts) {
    if (attempt.outcome !== 'no-answer') continue;
    const baseUrl = engineBaseUrl(attempt.port, host);
    if (await answersAtAll(baseUrl, { signal, timeoutMs: portTimeoutMs })) {
      attempt.outcome = 'origin-refused';
      throw new OriginNotAllowedError(
        `an engine answers on ${host}:${attempt.port} but does not admit this page's origin: `
        + admitOriginAdvice(origin), { attempts, port: attempt.port, origin });
    }
  }
  throw new EngineUnreachableError(
    `no engine answers on ${host} ports ${ports.join(', ')}`, { attempts });
}
