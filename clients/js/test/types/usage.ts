// Typed uses of every documented call and request member: compiled with tsc --strict, never run.
import {
  EngineClient, EngineError, RequestError, TargetError, withSafeSettings, tunnelUrl,
  type ProxyRequest, type RelayHead, type TlsProfile, type ServerSentEvent,
} from '../../index.js';

export async function everyCall(client: EngineClient, file: File, signal: AbortSignal): Promise<void> {
  const plain: ProxyRequest = {
    method: 'POST', url: 'https://api.example/items',
    headers: { 'Content-Type': 'application/json', 'X-Empty': null },
    body: { name: 'widget', tags: ['a', 'b'], count: 2, ok: true, none: null },
    auth: { type: 'bearer', bearer: { token: 't' } },
    settings: { followRedirects: true, verifySsl: true, timeoutMs: 10000 },
  };
  const binary: ProxyRequest = { url: 'https://api.example/f', bodyEncoding: 'base64', body: 'AAEC' };
  const text: ProxyRequest = { url: 'https://api.example/f', bodyEncoding: '', body: 'text' };
  const form: ProxyRequest = {
    url: 'https://api.example/upload',
    multipart: [
      { name: 'description', value: 'quarterly report' },
      { name: 'file', filename: 'report.pdf', contentType: 'application/pdf', data: 'JVBERi0=' },
    ],
  };
  const routed: ProxyRequest = {
    url: 'https://10.20.0.7:8443/v1', proxy: 'socks5h://127.0.0.1:1080', include: ['connection'],
    auth: { type: 'apikey', apiKey: { key: 'X-Api-Key', value: 'k', addTo: 'query' } },
    tls: { ca: '-----BEGIN CERTIFICATE-----', caOnly: true, pkcs12: 'MII=', passphrase: 'p', serverName: 'api.internal' },
  };
  const safe: ProxyRequest = withSafeSettings({ url: 'https://a.example/', settings: { timeoutMs: 5 } });

  for (const request of [plain, binary, text, form, routed, safe]) {
    const answer = await client.proxy(request, { signal, targetErrors: 'return' });
    const status: number = answer.status;
    const bytes: Uint8Array = answer.bytes();
    const verified: boolean | undefined = answer.connection?.tls?.verified;
    console.log(status, bytes, verified, answer.json<{ id: number }>().id);
  }

  const response: Response = await client.fetch('https://api.example/upload', {
    method: 'POST', body: new FormData(), signal, redirect: 'manual', settings: { timeoutMs: 1 },
  });
  await client.fetch(new URL('https://api.example/'), { body: null });
  await client.fetch(new Request('https://api.example/'), { method: 'PUT', body: file, tls: { serverName: 'x' } });
  await client.fetch('https://api.example/', { method: 'PUT', body: new Uint8Array(3) });
  await client.fetch('https://api.example/', { method: 'POST', body: new URLSearchParams({ a: 'b' }) });
  console.log(response.status, (await client.fetch('https://api.example/')).envelope.timing.total);

  const { head, body } = await client.stream(plain);
  const headOfStream: RelayHead = head;
  console.log(headOfStream.status, headOfStream.contentType, headOfStream.error, headOfStream.connection?.hops);
  for await (const piece of body) console.log(piece.byteLength);

  const stream = await client.openEvents(plain, { via: 'stream', lastEventId: '7' });
  console.log(stream.status, stream.headers.get('Content-Type'), stream.requestId);
  for await (const event of client.events(plain, { reconnect: true, retryMs: 1000, maxRetries: 5, signal })) {
    const seen: ServerSentEvent = event;
    console.log(seen.id, seen.data, seen.retry);
  }

  const profile: TlsProfile = await client.createTlsProfile({ ca: 'pem', cert: 'pem', key: 'pem' });
  const listing = await client.listTlsProfiles({ signal });
  console.log(listing.limit, listing.profiles.map((p) => p.subject));
  const socket: WebSocket = await client.openTunnel('wss://events.example/live', {
    protocols: ['graphql-transport-ws'], closeCodes: true, tlsProfile: profile.id, signal,
  });
  console.log(socket.protocol, tunnelUrl(client.baseUrl, 'wss://x/', { tlsProfile: profile.id }));
  await client.deleteTlsProfile(profile.id);

  try {
    await client.proxy({ url: '' });
  } catch (err) {
    if (err instanceof RequestError) console.log(err.kind === 'invalid-request', err.envelope?.error);
    else if (err instanceof TargetError) console.log(err.kind === 'target-failed', err.envelope?.status);
    else if (err instanceof EngineError) console.log(err.kind, err.status);
  }
}
