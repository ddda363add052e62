// A page of another origin that uses the client library (served under /lib/ as plain ES
// modules) against real engines, and lists what it saw in the result table.
//
// /config.json gives the engines' ports, the targets and the spec file. When every check has
// ended, the table's data-state turns "done" and window.pageResults holds one observation per
// check; an error that a check did not expect is kept as {"error": {name, kind, message}}.
import {
  EngineClient, EngineError, discover, tunnelUrl,
} from '/lib/index.js';

const CHECK_TIMEOUT_MS = 20000;

function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no outcome within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// What a caught error looks like to a page: its class, kind, status and message.
function described(err) {
  return {
    name: err.name, kind: err.kind, status: err.status, message: err.message,
    isEngineError: err instanceof EngineError, attempts: err.attempts,
  };
}

// The error a call rejects with ({resolved: value} when it does not reject).
async function failure(promise) {
  try {
    return { resolved: await promise };
  } catch (err) {
    return described(err);
  }
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

function nextMessage(socket) {
  return new Promise((resolve, reject) => {
    socket.addEventListener('message', (m) => resolve(m.data), { once: true });
    socket.addEventListener('close', (c) => reject(new Error(`closed ${c.code}`)), { once: true });
  });
}

function closed(socket) {
  return new Promise((resolve) => socket.addEventListener('close', (c) => resolve(c.code), { once: true }));
}

// How many event-stream relays the listed engine has ended, once there are `count` (the page's
// server waits up to 5 s for them).
async function relaysDone(count) {
  return (await fetch(`/relays-done?count=${count}`, { method: 'POST' })).json();
}

const summary = (seen) => JSON.stringify(seen).slice(0, 400);

const checks = {
  // The engine on a candidate port that is not the first one (a server that is not the engine
  // holds the first); an engine that requires its token; a port where nothing listens.
  async discovery({ config }) {
    const seen = {};
    if (config.discovery) {
      const found = await discover({ timeoutMs: 8000, portTimeoutMs: 4000 });
      seen.found = {
        baseUrl: found.baseUrl, port: found.port, engine: found.engine, version: found.version,
        tokenRequired: found.tokenRequired, features: found.features,
      };
    }
    const withToken = await discover({ ports: [config.engines.token] });
    seen.tokenEngine = { port: withToken.port, tokenRequired: withToken.tokenRequired, features: withToken.features };
    seen.nothing = await failure(discover({ ports: [config.closedPort], timeoutMs: 3000 }));
    // An engine whose ALLOWED_ORIGINS does not hold this page: present, but refusing.
    try {
      seen.refused = { resolved: await discover({ ports: [config.closedPort, config.engines.other], timeoutMs: 3000 }) };
    } catch (err) {
      seen.refused = { ...described(err), port: err.port };
    }
    return seen;
  },

  // JSON and text body helpers on a relayed request that is redirected, gzip-encoded and sets
  // cookies.
  async proxyJson({ listed }, config) {
    const envelope = await listed.proxy({
      method: 'POST',
      url: config.targets.redirect,
      headers: { 'Content-Type': 'application/json', 'X-Page-Check': 'client-library' },
      body: { greeting: 'h\u00e9llo <&>', list: [1, 2.5, true] },
      settings: { followRedirects: true },
    });
    return {
      members: Object.keys(envelope),
      status: envelope.status,
      bodyEncoding: envelope.bodyEncoding,
      redirectChain: envelope.redirectChain,
      cookies: envelope.cookies,
      timingKeys: Object.keys(envelope.timing),
      text: envelope.text(),
      json: envelope.json(),
      requestId: envelope.requestId,
    };
  },

  // The bytes helper on a base64 body: a real PNG that the browser decodes.
  async proxyBinary({ listed }, config) {
    const envelope = await listed.proxy({ url: config.targets.png });
    const bytes = envelope.bytes();
    const image = new Image();
    image.src = URL.createObjectURL(envelope.blob());
    await image.decode();
    return {
      status: envelope.status, bodyEncoding: envelope.bodyEncoding, contentType: envelope.contentType,
      byteLength: bytes.length, isUint8Array: bytes instanceof Uint8Array, sha256: await sha256Hex(bytes),
      width: image.naturalWidth, height: image.naturalHeight,
    };
  },

  // A target that cannot be reached: the engine answers, the target failed (a relay and a stream).
  async targetFailure({ listed }, config) {
    const thrown = await failure(listed.proxy({ url: `http://127.0.0.1:${config.closedPort}/` }));
    let envelope = null;
    try {
      await listed.proxy({ url: `http://127.0.0.1:${config.closedPort}/` });
    } catch (err) {
      envelope = err.envelope ? { status: err.envelope.status, error: err.envelope.error } : null;
    }
    const returned = await listed.proxy({ url: `http://127.0.0.1:${config.closedPort}/` }, { targetErrors: 'return' });
    const stream = await failure(listed.openEvents({ url: `http://127.0.0.1:${config.closedPort}/` }));
    return { thrown, envelope, returned: { status: returned.status, hasError: !!returned.error }, stream };
  },

  // Every event of a relayed stream, and the stream's head.
  async sse({ listed }, config) {
    const stream = await listed.openEvents({ url: config.targets.events });
    const events = [];
    for await (const event of stream) events.push(event);
    const again = [];
    for await (const event of listed.events({ url: config.targets.events })) again.push(event.id);
    return { status: stream.status, requestId: stream.requestId, events, again };
  },

  // A stream that never ends, cancelled by its signal after two events.
  async sseAbort({ listed }, config) {
    const controller = new AbortController();
    const events = [];
    let thrown = null;
    try {
      for await (const event of listed.events({ url: config.targets.drip }, { signal: controller.signal })) {
        events.push(JSON.parse(event.data).seq);
        if (events.length === 2) controller.abort();
      }
    } catch (err) {
      thrown = { name: err.name };
    }
    const doneAfterAbort = await relaysDone(3);
    // Leaving the loop with break cancels the stream too.
    const broken = [];
    for await (const event of listed.events({ url: config.targets.drip })) {
      broken.push(JSON.parse(event.data).seq);
      break;
    }
    return { events, thrown, broken, doneAfterAbort, doneAfterBreak: await relaysDone(4) };
  },

  // The streaming route: the head from X-Relay-Head, the body's pieces, and a cut body.
  async stream({ listed }, config) {
    const relay = await listed.stream({ url: config.targets.events });
    const decoder = new TextDecoder();
    let text = '';
    for await (const piece of relay.body) text += decoder.decode(piece, { stream: true });
    const cut = await listed.stream({ url: config.targets.cut });
    let cutText = '';
    const cutEnd = await failure((async () => {
      for await (const piece of cut.body) cutText += decoder.decode(piece, { stream: true });
    })());
    const unreachable = { url: `http://127.0.0.1:${config.closedPort}/` };
    const failed = await listed.stream(unreachable, { targetErrors: 'return' });
    const thrown = await failure(listed.stream(unreachable));
    return {
      head: relay.head, requestId: relay.requestId, text,
      cutStatus: cut.head.status, cutText, cutEnd,
      failedHead: failed.head, thrown,
    };
  },

  // A tunnel through the URL helper: text and binary messages come back from the echo target.
  async wsTunnel({ listed, token }, config) {
    const results = {};
    for (const [name, client] of [['listed', listed], ['token', token]]) {
      const target = `${config.targets.echo}/from-${name}`;
      const socket = await client.openTunnel(target);
      socket.send('h\u00e9llo through the tunnel');
      const text = await nextMessage(socket);
      socket.send(new Uint8Array([0, 1, 2, 254, 255]));
      const binary = Array.from(new Uint8Array(await nextMessage(socket)));
      socket.close(1000);
      results[name] = { url: socket.url, text, binary, closeCode: await closed(socket) };
    }
    results.helperUrl = tunnelUrl(listed.baseUrl, config.targets.echo, { token: 't', protocols: ['p1', 'p2'] });
    return results;
  },

  // Registers the spec file, receives its change notice, then unsubscribes.
  async watch({ listed }, config) {
    const watch = await listed.watch({ filePath: config.specFile, collectionId: 'col-client' });
    await fetch('/change-spec', { method: 'POST' });
    let notice = null;
    for await (const n of watch) {
      notice = n;
      break;
    }
    // The callback form, unsubscribed at once: no notice arrives, no error is reported.
    const errors = [];
    const sub = await listed.changes({ onChange: () => {}, onError: (e) => errors.push(e.message) });
    sub.close();
    return { registration: watch.registration, notice, callbackErrors: errors };
  },

  // fetch() through the engine: a FormData with a text field and a binary file, form-urlencoded
  // parameters, a binary answer as a standard Response, a cancelled call and a failed target.
  async fetchApi({ listed }, config) {
    const fileBytes = new Uint8Array(config.uploadBytes);
    const form = new FormData();
    form.append('description', 'quarterly r\u00e9port');
    form.append('file', new File([fileBytes], 'report.bin', { type: 'application/x-report' }));
    const formAnswer = await listed.fetch(config.targets.upload, { method: 'POST', body: form });
    const params = await listed.fetch(config.targets.upload, {
      method: 'POST', body: new URLSearchParams({ q: 'a b&c', lang: 'fr' }),
    });
    const png = await listed.fetch(config.targets.pngByFetch);
    const pngBytes = new Uint8Array(await png.arrayBuffer());
    const redirected = await listed.fetch(config.targets.redirect, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"via":"fetch"}',
    });
    const controller = new AbortController();
    controller.abort();
    return {
      form: { isResponse: formAnswer instanceof Response, status: formAnswer.status, json: await formAnswer.json() },
      params: await params.json(),
      png: {
        isResponse: png instanceof Response, status: png.status, statusText: png.statusText, ok: png.ok,
        contentType: png.headers.get('content-type'), sha256: await sha256Hex(pngBytes),
      },
      redirected: {
        status: redirected.status, url: redirected.url, redirected: redirected.redirected,
        echoed: await redirected.json(), requestId: redirected.envelope.requestId,
      },
      aborted: await failure(listed.fetch(config.targets.pngByFetch, { signal: controller.signal })),
      unreachable: await failure(listed.fetch(`http://127.0.0.1:${config.closedPort}/`)),
    };
  },

  // Tunnels that offer subprotocols, and one dialled with a TLS profile to a wss:// target whose
  // authority only the profile knows; the profile's life through the library's calls.
  async tunnelOptions({ listed }, config) {
    const chat = await listed.openTunnel(`${config.targets.echo}/subprotocols`, { protocols: ['chat.v2', 'chat.v1'] });
    chat.send('agreed?');
    const chatEcho = await nextMessage(chat);
    chat.close(1000);
    const profile = await listed.createTlsProfile({ ca: config.tlsCa });
    const listing = await listed.listTlsProfiles();
    const secure = await listed.openTunnel(`${config.targets.secureEcho}/with-profile`, { tlsProfile: profile.id });
    secure.send('over wss');
    const secureEcho = await nextMessage(secure);
    secure.close(1000);
    await listed.deleteTlsProfile(profile.id);
    return {
      protocol: chat.protocol, chatEcho, chatUrl: chat.url,
      profile: { id: profile.id, authorities: profile.authorities, hasCertificate: profile.hasCertificate },
      listed: listing.profiles.map((p) => p.id),
      secureEcho,
      afterDelete: (await listed.listTlsProfiles()).profiles.length,
      deletedAgain: await failure(listed.deleteTlsProfile(profile.id)),
      badProfile: await failure(listed.createTlsProfile({ ca: 'not a certificate' })),
    };
  },

  // The page's own malformed requests: the engine refuses them, no target is involved.
  async malformed({ listed }, config) {
    const target = config.targets.pngMalformed;
    return {
      badMethod: await failure(listed.proxy({ url: target, method: 'GE T' })),
      badPart: await failure(listed.proxy({ url: target, multipart: [{ name: 'file', vaule: 'x' }] })),
      badProxyReturn: await failure(listed.proxy({ url: target, proxy: 'ftp://127.0.0.1:1' }, { targetErrors: 'return' })),
      noUrl: await failure(listed.stream({ url: '' })),
      badTlsStream: await failure(listed.stream({ url: target, tls: { ca: 'not a certificate' } })),
      badUrlEvents: await failure(listed.openEvents({ url: '127.0.0.1:9/x' })),
      badFetchMethod: await failure(listed.fetch(target, { method: 'GE T' })),
    };
  },

  // A settings block without verifySsl against an https target whose authority the engine does
  // not know: every call fails on the certificate, unless the page turns checks off itself.
  async verifyDefault({ listed }, config) {
    const target = config.targets.untrusted;
    const settings = { followRedirects: true, timeoutMs: 10000 };
    const off = await listed.proxy({ url: target, settings: { ...settings, verifySsl: false } });
    return {
      proxy: await failure(listed.proxy({ url: target, settings })),
      stream: await failure(listed.stream({ url: target, settings })),
      events: await failure(listed.openEvents({ url: target, settings: { timeoutMs: 10000 } })),
      fetch: await failure(listed.fetch(target, { settings: { timeoutMs: 10000 } })),
      explicitlyOff: { status: off.status },
    };
  },

  // events() with a body and auth goes through /stream, so the target gets both; with
  // reconnect, a stream that ends is opened again from the last event id.
  async eventsOverStream({ listed }, config) {
    const echoed = [];
    const request = {
      method: 'POST', url: config.targets.eventsEcho,
      headers: { 'Content-Type': 'application/json' },
      body: { query: 'subscription { ticks }' },
      auth: { type: 'bearer', bearer: { token: 'page-secret' } },
    };
    for await (const event of listed.events(request)) echoed.push(JSON.parse(event.data));
    const resumed = [];
    for await (const event of listed.events({ url: config.targets.twoEvents }, { reconnect: true, retryMs: 50 })) {
      resumed.push(event.id);
      if (resumed.length === 3) break;
    }
    return { echoed, resumed };
  },

  // Each refusal of the engine, as the typed error the page gets.
  async refusals(clients, config) {
    const request = { url: config.targets.png };
    const noToken = new EngineClient({ baseUrl: clients.token.baseUrl });
    const wrongToken = new EngineClient({ baseUrl: clients.token.baseUrl, token: 'not-the-token' });
    const rebound = new EngineClient({ baseUrl: `http://${config.reboundHost}:${config.engines.listed}` });
    const gone = new EngineClient({ baseUrl: `http://127.0.0.1:${config.closedPort}` });
    return {
      tokenMissing: await failure(noToken.proxy(request)),
      tokenWrong: await failure(wrongToken.proxy(request)),
      tokenMissingTunnel: await failure(noToken.openTunnel(`${config.targets.echo}/no-token`)),
      originRefused: await failure(clients.other.proxy(request)),
      originRefusedEvents: await failure(clients.other.openEvents({ url: config.targets.events })),
      originRefusedTunnel: await failure(clients.other.openTunnel(`${config.targets.echo}/other-origin`)),
      hostRefused: await failure(rebound.proxy(request)),
      methodNotAllowed: await failure(clients.listed.request('/proxy')),
      unreachable: await failure(gone.proxy(request)),
      hubUnderStar: await failure(clients.star.changes()),
      badWatch: await failure(clients.listed.registerSpec({ filePath: '/no/such/file.yaml' })),
    };
  },
};

function addRow(name, seen) {
  const row = document.createElement('tr');
  const nameCell = document.createElement('td');
  nameCell.className = 'name';
  nameCell.textContent = name;
  const seenCell = document.createElement('td');
  seenCell.className = 'seen';
  seenCell.textContent = summary(seen);
  if (seen && seen.error) row.className = 'error';
  row.append(nameCell, seenCell);
  document.querySelector('#results tbody').appendChild(row);
}

async function main() {
  const table = document.getElementById('results');
  window.pageResults = {};
  try {
    const config = await (await fetch('config.json')).json();
    const base = (port) => `http://127.0.0.1:${port}`;
    const clients = {
      config,
      listed: new EngineClient({ baseUrl: base(config.engines.listed) }),
      token: new EngineClient({ baseUrl: base(config.engines.token), token: config.token }),
      other: new EngineClient({ baseUrl: base(config.engines.other) }),
      star: new EngineClient({ baseUrl: base(config.engines.star) }),
    };
    document.getElementById('origin').textContent = `page ${location.origin}`;
    for (const name of config.checks) {
      let seen;
      try {
        seen = await withTimeout(checks[name](clients, config), CHECK_TIMEOUT_MS, name);
      } catch (err) {
        seen = { error: described(err) };
      }
      window.pageResults[name] = seen;
      addRow(name, seen);
    }
  } catch (err) {
    window.pageResults.setup = { error: described(err) };
  }
  table.dataset.state = 'done';
}

main();
