// A browser client for the local relay engine: discovery, relayed requests, event streams,
// WebSocket tunnels and spec-file watching, with typed errors. Plain ES modules, no dependencies.
export { EngineClient } from './src/client.js';
export { discover, probe, describeEngine } from './src/discovery.js';
export { CANDIDATE_PORTS, LOOPBACK_HOSTS, isLoopbackBase } from './src/ports.js';
export { engineBaseUrl, socketBase, tunnelUrl, watchHubUrl } from './src/urls.js';
export { bytesToBase64, base64ToBytes, encodeBody } from './src/base64.js';
export {
  envelopeText, envelopeBytes, envelopeJson, envelopeBlob, withBodyHelpers, withBinaryBody,
} from './src/envelope.js';
export { EventStreamParser, parseEventStream, decodeEventStream } from './src/sse.js';
export { DEFAULT_RETRY_MS, usesStreamRoute } from './src/event_streams.js';
export { SAFE_SETTINGS, withSafeSettings } from './src/settings.js';
export { fetchToRequest, convertBody } from './src/fetch_request.js';
export { envelopeToResponse } from './src/fetch_response.js';
export { readBody, parseRelayHead } from './src/body_stream.js';
export { TOKEN_HEADER } from './src/transport.js';
export {
  EngineError, EngineUnreachableError, OriginNotAllowedError, HostNotAllowedError,
  TokenRequiredError, MethodNotAllowedError, RouteNotFoundError, EngineRequestError, RequestError,
  TargetError, StreamCutError, SocketRefusedError, ProtocolError, refusalFromAnswer, errorMessageOf,
  isRequestFault, relayFailureOf,
} from './src/errors.js';
