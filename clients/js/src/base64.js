// Base64 both ways, for envelope bodies with "bodyEncoding": "base64" and for binary request
// bodies. Built on atob/btoa, which browsers and Node both have; bytes go through in slices so a
// large body never builds one huge argument list.

const SLICE = 0x8000;

// Standard base64 (with padding) of `bytes` (a Uint8Array, ArrayBuffer or any ArrayBufferView).
export function bytesToBase64(bytes) {
  const view = toUint8Array(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += SLICE) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + SLICE));
  }
  return btoa(binary);
}

// The bytes of a standard base64 text. Blanks are ignored; anything else that is not base64
// throws a SyntaxError (the DOMException that atob throws is turned into one).
export function base64ToBytes(text) {
  let binary;
  try {
    binary = atob(String(text).replace(/[\t\n\f\r ]/g, ''));
  } catch {
    throw new SyntaxError('not a base64 text');
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Base64 of a Blob (a File included), a Uint8Array, an ArrayBuffer or another ArrayBufferView,
// ready for a request with "bodyEncoding": "base64".
export async function encodeBody(data) {
  if (typeof Blob !== 'undefined' && data instanceof Blob) {
    return bytesToBase64(new Uint8Array(await data.arrayBuffer()));
  }
  return bytesToBase64(data);
}

function toUint8Array(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError('expected a Uint8Array, an ArrayBuffer or an ArrayBufferView');
}
