// A page's WebSocket for the tunnel's integration tests, on the `ws` package.
//
// Usage: node page_client.js URL ACTIONS_JSON [ORIGIN [PROTOCOLS_JSON]]
// ACTIONS_JSON is a list run in order once the socket is open:
//   {"send": "text"}            a text message
//   {"sendBinary": "base64"}    a binary message
//   {"sendZeros": n}            a binary message of n zero bytes
//   {"ping": "text"}            a ping
//   {"await": n}                wait until n messages have arrived in all
//   {"sleep": ms}
//   {"close": code}             a close frame with this code (and "reason", when given)
// PROTOCOLS_JSON: subprotocols the socket offers (a list); the open event then names the one the
// answer chose.
// Prints one JSON line per event: open, message (binary flag, base64 data), pong, unexpected
// (a refused handshake, with its status), close (code 1006 means no close frame came), error.
// Exits when the socket has closed, or after 30 seconds.
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const [url, actionsText, origin, protocolsText] = process.argv.slice(2);
const protocols = protocolsText ? JSON.parse(protocolsText) : undefined;
const actions = JSON.parse(actionsText || '[]');
let received = 0;
const waiters = [];

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

const ws = new WebSocket(url, protocols, { perMessageDeflate: false, origin: origin || undefined });
setTimeout(() => {
  emit({ event: 'timeout' });
  process.exit(2);
}, 30000).unref();

ws.on('unexpected-response', (req, res) => {
  emit({ event: 'unexpected', status: res.statusCode, headers: res.headers });
  process.exit(0);
});
ws.on('message', (data, isBinary) => {
  received += 1;
  emit({ event: 'message', binary: isBinary, length: data.length, data: data.toString('base64') });
  waiters.splice(0).forEach((wake) => wake());
});
ws.on('pong', (data) => emit({ event: 'pong', data: data.toString() }));
ws.on('error', (err) => emit({ event: 'error', message: String(err.message) }));
ws.on('close', (code, reason) => {
  emit({ event: 'close', code, reason: reason.toString() });
  process.exit(0);
});

function waitFor(count) {
  return new Promise((resolve) => {
    const check = () => (received >= count ? resolve() : waiters.push(check));
    check();
  });
}

ws.on('open', async () => {
  emit(protocols ? { event: 'open', protocol: ws.protocol } : { event: 'open' });
  for (const action of actions) {
    if ('send' in action) ws.send(action.send);
    else if ('sendBinary' in action) ws.send(Buffer.from(action.sendBinary, 'base64'), { binary: true });
    else if ('sendZeros' in action) ws.send(Buffer.alloc(action.sendZeros), { binary: true });
    else if ('ping' in action) ws.ping(action.ping);
    else if ('await' in action) await waitFor(action.await);
    else if ('sleep' in action) await new Promise((resolve) => setTimeout(resolve, action.sleep));
    else if ('close' in action) ws.close(action.close, action.reason);
  }
});
