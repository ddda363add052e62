// Reading the body of a relay envelope. The engine sends a text answer as "body" with
// "bodyEncoding": "utf8" and any other answer as base64 with "bodyEncoding": "base64".
import { base64ToBytes, bytesToBase64 } from './base64.js';

const utf8 = new TextEncoder();

// The answer body as text: "utf8" bodies as they are, base64 bodies decoded as UTF-8.
export function envelopeText(envelope) {
  if (envelope.bodyEncoding === 'base64') {
    return new TextDecoder().decode(base64ToBytes(envelope.body));
  }
  return envelope.body ?? '';
}

// The answer body's bytes: base64 bodies decoded, "utf8" bodies encoded as UTF-8.
export function envelopeBytes(envelope) {
  if (envelope.bodyEncoding === 'base64') return base64ToBytes(envelope.body);
  return utf8.encode(envelope.body ?? '');
}

// The answer body parsed as JSON (a SyntaxError when it is not JSON).
export function envelopeJson(envelope) {
  return JSON.parse(envelopeText(envelope));
}

// The answer body as a Blob typed with the answer's Content-Type.
export function envelopeBlob(envelope) {
  return new Blob([envelopeBytes(envelope)], { type: envelope.contentType || '' });
}

// The envelope as the engine sent it, with text(), bytes(), json() and blob() added as
// non-enumerable methods (so JSON.stringify and spreading still give the engine's members).
export function withBodyHelpers(envelope) {
  Object.defineProperties(envelope, {
    text: { value: () => envelopeText(envelope) },
    bytes: { value: () => envelopeBytes(envelope) },
    json: { value: () => envelopeJson(envelope) },
    blob: { value: () => envelopeBlob(envelope) },
  });
  return envelope;
}

// A request record whose body is sent as bytes: "body" the base64 text, "bodyEncoding": "base64".
// Engines without base64 request bodies send the base64 text itself.
export function withBinaryBody(request, bytes) {
  return { ...request, body: bytesToBase64(bytes), bodyEncoding: 'base64' };
}
