// An API-client page of another origin: it calls the engine with fetch() and WebSocket exactly as
// such a page would, and lists what it saw in the result table.
//
// Query parameters: engine=<key of config.engines> and checks=<comma-separated check names>.
// The engine is addressed under this page's own host name (127.0.0.1 or localhost), on the port
// that /config.json gives for the key (with its ALLOWED_ORIGINS, shown on the page). When every
// check has ended, the table's data-state turns "done" and window.pageResults holds one
// observation per check (a thrown error is kept as {"error": {"name", "message"}}).
'use strict';

const CHECK_TIMEOUT_MS = 20000;
const SOCKET_TIMEOUT_MS = 15000;

function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no outcome within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

function bytesToBase64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function base64ToBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function postJSON(url, payload, extraHeaders = {}) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...extraHeaders },
    body: JSON.stringify(payload),
  });
}

// Opens a WebSocket and records its events until it closes. `onOpen(ws)` may send;
// `onMessage(ws, text)` may answer a text message; `closeAfter` closes the socket with 1000 once
// that many messages have arrived. With `protocols` the socket offers those subprotocols, and the
// open event notes the one the answer named.
function socketSession(url, { onOpen = () => {}, onMessage = () => {}, closeAfter = 0, protocols } = {}) {
  return new Promise((resolve) => {
    const events = [];
    const ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    let received = 0;
    const timer = setTimeout(() => {
      events.push({ event: 'timeout' });
      resolve(events);
      ws.close();
    }, SOCKET_TIMEOUT_MS);
    ws.onopen = () => {
      events.push(protocols ? { event: 'open', protocol: ws.protocol } : { event: 'open' });
      onOpen(ws);
    };
    ws.onmessage = (m) => {
      received += 1;
      if (typeof m.data === 'string') {
        events.push({ event: 'message', binary: false, text: m.data });
        onMessage(ws, m.data);
      } else {
        events.push({ event: 'message', binary: true, base64: bytesToBase64(new Uint8Array(m.data)) });
      }
      if (closeAfter && received === closeAfter) ws.close(1000);
    };
    ws.onerror = () => events.push({ event: 'error' });
    ws.onclose = (c) => {
      clearTimeout(timer);
      events.push({ event: 'close', code: c.code, reason: c.reason, wasClean: c.wasClean });
      resolve(events);
    };
  });
}

function eventsSummary(events) {
  return events.map((e) => {
    if (e.event === 'message') return e.binary ? `binary(${atob(e.base64).length} B)` : `text ${e.text}`;
    if (e.event === 'close') return `close ${e.code} ${e.reason}`;
    return e.event;
  }).join(' | ');
}

// Each check takes the engine's HTTP and WebSocket bases and the page settings, and returns
// { seen: observation, summary: text for the table, figure: optional element }.
const checks = {
  async health({ http }) {
    const r = await fetch(`${http}/health`);
    const body = await r.json();
    const features = Object.keys(body.features || {}).filter((k) => body.features[k] === true);
    return {
      seen: { status: r.status, contentType: r.headers.get('Content-Type'), body },
      summary: `${r.status} ${body.engine} ${body.version} (${body.status}); ` +
        `features: ${features.join(', ')}`,
    };
  },

  // Custom headers and a JSON body: the browser sends a preflight first.
  async proxy({ http }, config) {
    const r = await postJSON(`${http}/proxy`, {
      method: 'POST',
      url: config.targets.redirect,
      headers: { 'Content-Type': 'application/json', 'X-Page-Check': 'from-the-page' },
      body: { greeting: 'h\u00e9llo <&>', list: [1, 2.5, true] },
    }, { 'X-Torvex-Engine': 'browser-page', 'X-Requested-With': 'page.js' });
    const envelope = await r.json();
    const hops = (envelope.redirectChain || []).map((h) => `${h.status} \u2192 ${h.location}`);
    const cookies = (envelope.cookies || []).map((c) => `${c.name}=${c.value}`);
    return {
      seen: { status: r.status, requestIdHeader: r.headers.get('X-Request-Id'), envelope },
      summary: `${r.status} X-Request-Id ${r.headers.get('X-Request-Id')}; target ${envelope.status} ` +
        `${envelope.statusText}; redirects ${hops.join(', ')}; cookies ${cookies.join(', ')}; ` +
        `${envelope.sizeBytes} B ${envelope.contentType}; total ${envelope.timing.total} ms`,
    };
  },

  // What a hostile page can do without asking first: a "simple" POST (text/plain, no custom
  // header) goes out without a preflight, and with no-cors the page does not even need to read
  // the answer. The relayed request asks for a DELETE with the user's credentials.
  async simpleProxy({ http }, config) {
    const r = await fetch(`${http}/proxy`, {
      method: 'POST',
      mode: 'no-cors',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({
        method: 'DELETE',
        url: config.targets.simpleDelete,
        headers: { Authorization: 'Bearer from-the-victim' },
      }),
    });
    return { seen: { type: r.type }, summary: `sent without a preflight; answer ${r.type}` };
  },

  async png({ http }, config) {
    const r = await postJSON(`${http}/proxy`, { url: config.targets.png });
    const envelope = await r.json();
    const bytes = base64ToBytes(envelope.body);
    const image = new Image();
    image.className = 'preview';
    image.src = URL.createObjectURL(new Blob([bytes], { type: envelope.contentType }));
    await image.decode();
    return {
      seen: {
        status: r.status, bodyEncoding: envelope.bodyEncoding, contentType: envelope.contentType,
        sizeBytes: envelope.sizeBytes, byteLength: bytes.length, sha256: await sha256Hex(bytes),
        width: image.naturalWidth, height: image.naturalHeight,
      },
      summary: `${envelope.bodyEncoding} ${envelope.contentType}, ${bytes.length} B decoded to a ` +
        `${image.naturalWidth}\u00d7${image.naturalHeight} image`,
      figure: image,
    };
  },

  // Reads the relayed event stream piece by piece, noting when each piece arrived.
  async sse({ http }, config) {
    const started = performance.now();
    const r = await postJSON(`${http}/sse`, { url: config.targets.events });
    const reader = r.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    const arrivals = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      arrivals.push({ at: performance.now() - started, eventsSoFar: text.split('\n\n').length - 1 });
    }
    const endAt = performance.now() - started;
    const first = arrivals.find((a) => a.eventsSoFar >= 1);
    const events = text.split('\n\n').filter((b) => b.includes('data: '))
      .map((b) => JSON.parse(b.split('\n').find((l) => l.startsWith('data: ')).slice(6)));
    return {
      seen: {
        status: r.status, contentType: r.headers.get('Content-Type'),
        requestIdHeader: r.headers.get('X-Request-Id'), events,
        firstEventAt: first ? first.at : null, endAt,
      },
      summary: `${r.status} ${r.headers.get('Content-Type')}; ${events.length} events; first after ` +
        `${first ? Math.round(first.at) : '-'} ms, stream ended after ${Math.round(endAt)} ms`,
    };
  },

  // The streaming relay: the envelope's head from X-Relay-Head (readable once CORS exposes it),
  // then the body piece by piece; a stream that the target breaks makes the page's reader fail.
  async stream({ http }, config) {
    const started = performance.now();
    const r = await postJSON(`${http}/stream`, { url: config.targets.events });
    const head = JSON.parse(r.headers.get('X-Relay-Head'));
    const reader = r.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    let firstEventAt = null;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      if (firstEventAt === null && text.includes('\n\n')) firstEventAt = performance.now() - started;
    }
    const endAt = performance.now() - started;
    const events = text.split('\n\n').filter((b) => b.includes('data: ')).length;
    const cut = await postJSON(`${http}/stream`, { url: config.targets.breaking });
    let cutError = null;
    try {
      await cut.arrayBuffer();
    } catch (e) {
      cutError = `${e.name}: ${e.message}`;
    }
    return {
      seen: { status: r.status, head, events, firstEventAt, endAt, cutStatus: cut.status, cutError },
      summary: `${r.status}; target ${head.status} ${head.contentType}; ${events} events, first ` +
        `after ${Math.round(firstEventAt)} ms, end after ${Math.round(endAt)} ms; cut stream: ` +
        `${cutError}`,
    };
  },

  async wsEcho({ ws }, config) {
    const binary = new Uint8Array(1000).map((_, i) => i % 256);
    const events = await socketSession(`${ws}/ws?target=${encodeURIComponent(config.targets.echo)}`, {
      onOpen: (socket) => {
        socket.send('h\u00e9llo from the page <&>');
        socket.send(binary);
      },
      closeAfter: 2,
    });
    return { seen: { events, sentBinary: bytesToBase64(binary) }, summary: eventsSummary(events) };
  },

  async wsRefused({ ws }, config) {
    const events = await socketSession(`${ws}/ws?target=${encodeURIComponent(config.targets.reject)}`);
    return { seen: { events }, summary: eventsSummary(events) };
  },

  // A GraphQL subscription over the tunnel, with the graphql-transport-ws subprotocol offered by
  // the socket and asked of the target: init, acknowledgement, subscribe, the results, complete.
  async wsGraphQL({ ws }, config) {
    const url = `${ws}/ws?target=${encodeURIComponent(config.targets.graphql)}` +
      '&protocol=graphql-transport-ws';
    const events = await socketSession(url, {
      protocols: ['graphql-transport-ws'],
      onOpen: (socket) => socket.send(JSON.stringify({ type: 'connection_init', payload: {} })),
      onMessage: (socket, text) => {
        const message = JSON.parse(text);
        if (message.type === 'connection_ack') {
          socket.send(JSON.stringify({
            id: 'countdown-1', type: 'subscribe',
            payload: { query: 'subscription { countdown(from: 3) }' },
          }));
        } else if (message.type === 'complete') {
          socket.close(1000);
        }
      },
    });
    return { seen: { events }, summary: eventsSummary(events) };
  },

  // The target refuses the page's init with a close code of its own, which reaches the page
  // because the tunnel passes close codes on.
  async wsCloseCode({ ws }, config) {
    const url = `${ws}/ws?target=${encodeURIComponent(config.targets.graphql)}` +
      '&protocol=graphql-transport-ws&closeCodes=1';
    const events = await socketSession(url, {
      protocols: ['graphql-transport-ws'],
      onOpen: (socket) => socket.send(JSON.stringify({ type: 'connection_init', payload: 'not an object' })),
    });
    return { seen: { events }, summary: eventsSummary(events) };
  },

  // The target speaks none of the subprotocols asked for: the page's socket opens to read why.
  async wsNoSubprotocol({ ws }, config) {
    const url = `${ws}/ws?target=${encodeURIComponent(config.targets.graphql)}&protocol=graphql-ws`;
    const events = await socketSession(url, { protocols: ['graphql-ws'] });
    return { seen: { events }, summary: eventsSummary(events) };
  },

  // Registers the spec file, joins the change hub, has the page's server change the file and
  // waits for the notice.
  async watch({ http, ws }, config) {
    const r = await postJSON(`${http}/watch-spec`,
      { filePath: config.specFile, collectionId: 'col-browser' });
    const registration = { status: r.status, body: await r.json() };
    const events = await socketSession(`${ws}/watch-spec/ws`, {
      onOpen: () => { fetch('/change-spec', { method: 'POST' }); },
      closeAfter: 1,
    });
    const notice = events.find((e) => e.event === 'message');
    const parsed = notice ? JSON.parse(notice.text) : null;
    return {
      seen: { registration, events, notice: parsed },
      summary: `${r.status} ${registration.body.message}; ` +
        (parsed ? `notice ${parsed.type} for ${parsed.collectionId}: ${JSON.stringify(parsed.content)}`
          : eventsSummary(events)),
    };
  },

  // Only joins the change hub and reports what happened.
  async watchJoin({ ws }) {
    const events = await socketSession(`${ws}/watch-spec/ws`, { onOpen: (socket) => socket.close(1000) });
    return { seen: { events }, summary: eventsSummary(events) };
  },
};

function addRow(name, result) {
  const row = document.createElement('tr');
  row.id = `check-${name}`;
  const nameCell = document.createElement('td');
  nameCell.className = 'name';
  nameCell.textContent = name;
  const seenCell = document.createElement('td');
  seenCell.className = 'seen';
  if (result.figure) seenCell.appendChild(result.figure);
  seenCell.appendChild(document.createTextNode(result.summary));
  if (result.seen && result.seen.error) row.className = 'error';
  row.append(nameCell, seenCell);
  document.querySelector('#results tbody').appendChild(row);
}

async function main() {
  const params = new URLSearchParams(location.search);
  const table = document.getElementById('results');
  window.pageResults = {};
  try {
    const config = await (await fetch('config.json')).json();
    const engine = config.engines[params.get('engine')];
    const bases = {
      http: `http://${location.hostname}:${engine.port}`,
      ws: `ws://${location.hostname}:${engine.port}`,
    };
    document.getElementById('origin').textContent =
      `page ${location.origin} \u2192 engine ${bases.http} with ALLOWED_ORIGINS ${engine.allowedOrigins}`;
    for (const name of (params.get('checks') || '').split(',').filter(Boolean)) {
      let result;
      try {
        result = await withTimeout(checks[name](bases, config), CHECK_TIMEOUT_MS, name);
      } catch (err) {
        const error = { name: err.name, message: err.message };
        result = { seen: { error }, summary: `${error.name}: ${error.message}` };
      }
      window.pageResults[name] = result.seen;
      addRow(name, result);
    }
  } catch (err) {
    window.pageResults.setup = { error: { name: err.name, message: err.message } };
  }
  table.dataset.state = 'done';
}

main();
