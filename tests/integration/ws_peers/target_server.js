// A WebSocket target for the tunnel's integration tests, on the `ws` package (an independent
// implementation, so the engine is checked against a peer it did not write).
//
// Usage: node target_server.js MODE [--tls CERT_FILE KEY_FILE [--client-ca CA_FILE]] [--protocol CHOICE]
//   echo       sends every message back with its type
//   binary     sends one binary message (bytes 0..255) as soon as a tunnel connects, then echoes
//   close1001  closes with code 1001 "going away" when the first message arrives
//   reject404  answers the upgrade request with 404
//   silent     accepts TCP connections and never answers anything
//   closer     echoes, except a text message "close [CODE [REASON]]": sends "closing", then
//              closes with that code and reason (without a code: an empty close frame)
// --protocol CHOICE: the subprotocol the answer names when the page offered any: "none" names
// none, any other text names that text (offered or not); without it, the first offered one.
// --client-ca CA_FILE: TLS connections must present a client certificate issued by that CA;
// the connection event then names its subject's common name (clientCN).
// Prints "LISTENING <port>" once, then one JSON line per event: connection (with the handshake
// headers), message, ping, close (code 1006 means no close frame came), upgrade, tcp.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const mode = process.argv[2] || 'echo';
const tlsIndex = process.argv.indexOf('--tls');
const protocolIndex = process.argv.indexOf('--protocol');
const clientCaIndex = process.argv.indexOf('--client-ca');
const protocolChoice = protocolIndex > 0 ? process.argv[protocolIndex + 1] : undefined;

function handleProtocols(offered) {
  if (protocolChoice === undefined) return offered.values().next().value;
  return protocolChoice === 'none' ? false : protocolChoice;
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function listening(server) {
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write('LISTENING ' + server.address().port + '\n');
  });
}

if (mode === 'silent') {
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    socket.on('error', () => {});
    emit({ event: 'tcp' });
  });
  listening(server);
} else {
  const server = tlsIndex > 0
    ? https.createServer({
        cert: fs.readFileSync(process.argv[tlsIndex + 1]),
        key: fs.readFileSync(process.argv[tlsIndex + 2]),
        ...(clientCaIndex > 0 ? {
          ca: fs.readFileSync(process.argv[clientCaIndex + 1]), requestCert: true, rejectUnauthorized: true,
        } : {}),
      })
    : http.createServer();
  if (mode === 'reject404') {
    server.on('upgrade', (req, socket) => {
      emit({ event: 'upgrade', headers: req.headers });
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
  } else {
    const wss = new WebSocketServer({ server, perMessageDeflate: false, handleProtocols });
    wss.on('connection', (ws, req) => {
      const peer = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
      emit({ event: 'connection', url: req.url, headers: req.headers, rawHeaders: req.rawHeaders,
             ...(peer && peer.subject ? { clientCN: peer.subject.CN } : {}) });
      ws.on('message', (data, isBinary) => {
        emit({ event: 'message', binary: isBinary, length: data.length, data: data.toString('base64') });
        const command = !isBinary && data.toString().match(/^close(?: (\d+)(?: (.*))?)?$/s);
        if (mode === 'close1001') {
          ws.close(1001, 'going away');
        } else if (mode === 'closer' && command) {
          ws.send('closing');
          if (command[1]) ws.close(Number(command[1]), command[2] || '');
          else ws.close();
        } else {
          ws.send(data, { binary: isBinary });
        }
      });
      ws.on('ping', (data) => emit({ event: 'ping', data: data.toString('base64') }));
      ws.on('close', (code, reason) => emit({ event: 'close', code, reason: reason.toString() }));
      ws.on('error', (err) => emit({ event: 'error', message: String(err.message) }));
      if (mode === 'binary') {
        ws.send(Buffer.from([...Array(256).keys()]), { binary: true });
      }
    });
  }
  listening(server);
}
