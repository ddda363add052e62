// A GraphQL-over-WebSocket target speaking the graphql-transport-ws subprotocol, on the `ws`
// package. Enough of the protocol for a subscription's whole life:
//   connection_init             -> connection_ack (a payload that is not an object: close 4400
//                                  "bad init"; a second init: close 4429)
//   subscribe before the ack    -> close 4401 "Unauthorized"
//   subscribe {id, payload: {query: "subscription { countdown(from: N) }"}}
//                               -> next {data: {countdown: N}}, N-1, ..., 1, then complete
//   ping                        -> pong
// A handshake that does not offer graphql-transport-ws gets an answer that names no
// subprotocol. Usage: node graphql_target.js. Prints "LISTENING <port>" once, then one JSON line
// per event: connection (with the handshake headers), message (the parsed message), close.
'use strict';
const http = require('http');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const PROTOCOL = 'graphql-transport-ws';

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

const server = http.createServer();
const wss = new WebSocketServer({
  server,
  perMessageDeflate: false,
  handleProtocols: (offered) => (offered.has(PROTOCOL) ? PROTOCOL : false),
});

wss.on('connection', (ws, req) => {
  emit({ event: 'connection', url: req.url, protocol: ws.protocol, headers: req.headers });
  let acknowledged = false;
  const send = (message) => ws.send(JSON.stringify(message));
  ws.on('message', (data, isBinary) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch (err) {
      ws.close(4400, 'message is not JSON');
      return;
    }
    emit({ event: 'message', binary: isBinary, message });
    switch (message.type) {
      case 'connection_init':
        if (acknowledged) {
          ws.close(4429, 'Too many initialisation requests');
        } else if (message.payload !== undefined && (typeof message.payload !== 'object' || message.payload === null)) {
          ws.close(4400, 'bad init');
        } else {
          acknowledged = true;
          send({ type: 'connection_ack' });
        }
        break;
      case 'ping':
        send({ type: 'pong' });
        break;
      case 'subscribe': {
        if (!acknowledged) {
          ws.close(4401, 'Unauthorized');
          break;
        }
        const match = /countdown\(from:\s*(\d+)\)/.exec((message.payload || {}).query || '');
        for (let n = match ? Number(match[1]) : 0; n >= 1; n -= 1) {
          send({ id: message.id, type: 'next', payload: { data: { countdown: n } } });
        }
        send({ id: message.id, type: 'complete' });
        break;
      }
      default:
        ws.close(4400, `unknown message type ${message.type}`);
    }
  });
  ws.on('close', (code, reason) => emit({ event: 'close', code, reason: reason.toString() }));
  ws.on('error', (err) => emit({ event: 'error', message: String(err.message) }));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING ' + server.address().port + '\n');
});
