// The engine's URLs: the HTTP base, and the WebSocket routes with their query parameters.

// The base URL of an engine on `port` of `host` (a loopback name: the engine refuses others).
export function engineBaseUrl(port, host = '127.0.0.1') {
  return `http://${host}:${port}`;
}

// The ws: (or wss:) origin of an http: (or https:) base URL; a path of the base is dropped, as
// every route of the engine is at the root.
export function socketBase(baseUrl) {
  const url = new URL(baseUrl);
  return `${url.protocol === 'https:' ? 'wss:' : 'ws:'}//${url.host}`;
}

function withQuery(base, path, params) {
  const query = new URLSearchParams();
  for (const [name, value] of params) query.append(name, value);
  const text = query.toString();
  return `${socketBase(base)}${path}${text ? `?${text}` : ''}`;
}

// The /ws URL that tunnels a WebSocket to `target` (ws:// or wss://). Options: token (the
// engine token, sent as the "token" parameter, which the engine takes out before it dials),
// protocols (subprotocols to offer the target, one "protocol" parameter each), closeCodes
// (true asks for the target's close code and reason to be passed on) and tlsProfile (the id of
// a TLS profile that the dial of a wss:// target uses). Engines that do not know "protocol" or
// "closeCodes" ignore them.
export function tunnelUrl(baseUrl, target, { token, protocols = [], closeCodes = false, tlsProfile } = {}) {
  const params = [['target', String(target)]];
  for (const protocol of protocols) params.push(['protocol', String(protocol)]);
  if (closeCodes) params.push(['closeCodes', '1']);
  if (tlsProfile !== undefined && tlsProfile !== null) params.push(['tlsProfile', String(tlsProfile)]);
  if (token) params.push(['token', token]);
  return withQuery(baseUrl, '/ws', params);
}

// The /watch-spec/ws URL of the change hub.
export function watchHubUrl(baseUrl, { token } = {}) {
  return withQuery(baseUrl, '/watch-spec/ws', token ? [['token', token]] : []);
}
