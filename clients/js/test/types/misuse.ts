// Wrong uses that the declarations must refuse: each line after @ts-expect-error has to fail to
// compile, or tsc reports the directive as unused and the check fails.
import { EngineClient, type ProxyRequest } from '../../index.js';

export async function wrongCalls(client: EngineClient): Promise<void> {
  const url = 'https://api.example/';
  // @ts-expect-error a misspelt part member ("vaule")
  const misspeltPart: ProxyRequest = { url, multipart: [{ name: 'file', vaule: 'x' }] };
  // @ts-expect-error a part with neither value nor data
  const emptyPart: ProxyRequest = { url, multipart: [{ name: 'file' }] };
  // @ts-expect-error a part with both value and data
  const bothPart: ProxyRequest = { url, multipart: [{ name: 'file', value: 'x', data: 'eA==' }] };
  // @ts-expect-error proxy is a URL text
  const numberProxy: ProxyRequest = { url, proxy: 42 };
  // @ts-expect-error tls.ca is PEM text
  const numberCa: ProxyRequest = { url, tls: { ca: 123 } };
  // @ts-expect-error a misspelt top-level member
  const misspeltMember: ProxyRequest = { url, hedaers: {} };
  // @ts-expect-error an unknown bodyEncoding
  const hexBody: ProxyRequest = { url, bodyEncoding: 'hex', body: '00' };
  // @ts-expect-error an unknown include name
  const tlsFacts: ProxyRequest = { url, include: ['tls'] };
  // @ts-expect-error a misspelt setting
  const misspeltSetting: ProxyRequest = { url, settings: { verifySSL: false } };
  // @ts-expect-error apiKey addTo is "header" or "query"
  const cookieKey: ProxyRequest = { url, auth: { type: 'apikey', apiKey: { key: 'k', value: 'v', addTo: 'cookie' } } };
  // @ts-expect-error the url is required
  const noUrl: ProxyRequest = { method: 'GET' };
  // @ts-expect-error tlsProfile is an id text
  await client.openTunnel('wss://x/', { tlsProfile: 7 });
  // @ts-expect-error a stream body cannot be relayed
  await client.fetch(url, { method: 'POST', body: new ReadableStream() });
  // @ts-expect-error a TLS profile's caOnly is a boolean
  await client.createTlsProfile({ caOnly: 'yes' });
  // @ts-expect-error events' via is "auto", "sse" or "stream"
  client.events({ url }, { via: 'ws' });
  console.log(misspeltPart, emptyPart, bothPart, numberProxy, numberCa, misspeltMember, hexBody, tlsFacts,
    misspeltSetting, cookieKey, noUrl);
}
