// A fetch answer's body as an async iterator of Uint8Array pieces, as they arrive. Leaving the
// loop early (break, return, a throw) cancels the body, which closes the connection, so the
// engine stops the relay. A body that breaks off (the connection closed or reset before its
// end) surfaces as a StreamCutError; a cancelled signal as the signal's own reason.
import { StreamCutError, isAbort } from './errors.js';

export async function* readBody(response, signal) {
  if (!response.body) return;
  const reader = response.body.getReader();
  let finished = false;
  try {
    for (;;) {
      let step;
      try {
        step = await reader.read();
      } catch (err) {
        if (signal && signal.aborted) throw signal.reason;
        if (isAbort(err)) throw err;
        throw new StreamCutError(`the stream broke off before its end: ${err.message}`,
          { url: response.url, status: response.status, cause: err });
      }
      if (step.done) {
        finished = true;
        return;
      }
      yield step.value;
    }
  } finally {
    if (!finished) {
      reader.cancel().catch(() => {});
    }
    reader.releaseLock();
  }
}

// The head of a streamed relay: the JSON object of the X-Relay-Head answer header (status,
// headers and the other members the engine reports before the body). Throws a SyntaxError for a
// header that is missing or is not a JSON object.
export function parseRelayHead(headerValue) {
  if (headerValue === null || headerValue === undefined || headerValue === '') {
    throw new SyntaxError('the answer has no X-Relay-Head header');
  }
  const head = JSON.parse(headerValue);
  if (head === null || typeof head !== 'object' || Array.isArray(head)) {
    throw new SyntaxError('X-Relay-Head is not a JSON object');
  }
  return head;
}
