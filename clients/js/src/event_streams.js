// Relayed event streams: which route carries a request, the stream object a page iterates, and
// reconnection with Last-Event-ID as an EventSource does it.
import { EngineUnreachableError, StreamCutError, TargetError } from './errors.js';
import { decodeEventStream } from './sse.js';

// The delay before a reconnection when the stream has set none with "retry:".
export const DEFAULT_RETRY_MS = 3000;

// True when the request needs POST /stream to be sent as given: /sse sends no body and no
// credentials, so a request with a body, form parts or auth would reach the target without them.
export function usesStreamRoute(request) {
  if (!request || typeof request !== 'object') return false;
  return ['body', 'multipart', 'auth'].some((name) => request[name] !== undefined && request[name] !== null);
}

// An open event stream: `status`, `headers` and `requestId` of `meta`, the raw bytes of `body`
// through chunks(), and its events by iterating the object itself (one or the other, once).
// `lastEventId` is the id the events carry until the stream sets its own.
export function eventsOf(meta, body, { lastEventId = '' } = {}) {
  let consumed = false;
  const take = () => {
    if (consumed) throw new TypeError('the stream is read once: use chunks() or the events, not both');
    consumed = true;
    return body;
  };
  return {
    ...meta,
    chunks: take,
    [Symbol.asyncIterator]: () => decodeEventStream(take(), { lastEventId }),
  };
}

// Failures after which a stream is opened again: the stream broke off, the target could not be
// reached, the engine did not answer (it may be restarting).
function worthRetrying(err) {
  return err instanceof StreamCutError || err instanceof TargetError || err instanceof EngineUnreachableError;
}

function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(signal.reason);
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// The events of a stream that is opened again whenever it ends or breaks off. `open(lastEventId)`
// opens it (an EventStream); the last event id seen is passed on, and the wait between two
// connections is the stream's latest "retry:" value, else `retryMs`. A connection whose target
// answers another status than 200 is not renewed (204 is the target's way to say "stop"). After
// `maxRetries` connections in a row without an event, the last failure is thrown (or the
// iteration ends when there was none). A failure not worth retrying (a refusal, a malformed
// request) is thrown at once; the signal ends everything with its reason.
export async function* reconnecting(open, { signal, retryMs = DEFAULT_RETRY_MS, maxRetries = Infinity } = {}) {
  let lastEventId;
  let delay = retryMs;
  let fruitless = 0;
  for (;;) {
    let failure = null;
    let delivered = false;
    try {
      const stream = await open(lastEventId);
      for await (const event of stream) {
        delivered = true;
        lastEventId = event.id;
        if (event.retry !== undefined) delay = event.retry;
        yield event;
      }
      if (stream.status !== 200) return;
    } catch (err) {
      if (signal && signal.aborted) throw signal.reason;
      if (!worthRetrying(err)) throw err;
      failure = err;
    }
    fruitless = delivered ? 0 : fruitless + 1;
    if (fruitless > maxRetries) {
      if (failure) throw failure;
      return;
    }
    await pause(delay, signal);
  }
}
