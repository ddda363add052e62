// Type declarations of the engine client library (hand-written; they follow the modules in src/).

// ---- ports, URLs ------------------------------------------------------------------------------

/** The loopback ports the engine tries when it binds, in its order (after its PORT setting). */
export declare const CANDIDATE_PORTS: readonly number[];
/** The host names the engine answers to: localhost, 127.0.0.1, [::1]. */
export declare const LOOPBACK_HOSTS: readonly string[];
/** True when the base URL names the engine by a host name it accepts. */
export declare function isLoopbackBase(baseUrl: string): boolean;

/** `http://<host>:<port>`; host defaults to 127.0.0.1. */
export declare function engineBaseUrl(port: number, host?: string): string;
/** The ws: (wss: for https:) origin of a base URL; a path of the base is dropped. */
export declare function socketBase(baseUrl: string): string;

export interface TunnelUrlOptions {
  /** The engine token, sent as the "token" query parameter (the engine takes it out before it dials). */
  token?: string;
  /** Subprotocols to offer the target, one "protocol" parameter each. Older engines ignore them. */
  protocols?: readonly string[];
  /** Asks for the target's close code and reason to be passed on ("closeCodes=1"). Older engines ignore it. */
  closeCodes?: boolean;
  /** The id of a TLS profile (see EngineClient.createTlsProfile) for a wss:// target ("tlsProfile=<id>"). */
  tlsProfile?: string;
}
/** The /ws URL that tunnels a WebSocket to `target` (ws:// or wss://). */
export declare function tunnelUrl(baseUrl: string, target: string, options?: TunnelUrlOptions): string;
/** The /watch-spec/ws URL of the change hub. */
export declare function watchHubUrl(baseUrl: string, options?: { token?: string }): string;

// ---- requests and envelopes -------------------------------------------------------------------

export type AuthConfig =
  | { type: 'bearer'; bearer: { token: string } }
  | { type: 'basic'; basic: { username: string; password: string } }
  | { type: 'apikey'; apiKey: { key: string; value: string; addTo: 'header' | 'query' } };

/**
 * The request's "settings" block.
 *
 * WARNING: the engine reads a request without "settings" as "follow redirects, verify
 * certificates", but a block that is present and leaves out `verifySsl` or `followRedirects`
 * as `false`: `{ timeoutMs: 10000 }` alone turns certificate checks and redirects off. This
 * client writes `verifySsl: true` and `followRedirects: true` into every block that leaves them
 * out (see withSafeSettings); a request sent to the engine some other way must set both.
 */
export interface RequestSettings {
  /** true unless set (by this client; the engine's own default in a present block is false). */
  followRedirects?: boolean | null;
  /** true unless set (by this client; the engine's own default in a present block is false). */
  verifySsl?: boolean | null;
  /** Milliseconds for the whole exchange (for /stream: up to the answer's head); 0 or less keeps the engine's 30 s. */
  timeoutMs?: number | null;
  /** Read and ignored. */
  encodeUrl?: boolean | null;
}

/** One part of a multipart/form-data body: a text `value` or base64 `data`. */
export type MultipartPart = {
  name: string;
  /** Sent as the part's filename; a part with a filename and no contentType goes as application/octet-stream. */
  filename?: string | null;
  contentType?: string | null;
} & ({ value: string; data?: never } | { data: string; value?: never });

/** The request's own TLS trust and client certificate (also the record of POST /tls-profiles). */
export interface TlsMaterial {
  /** PEM certificates of authorities trusted besides the engine's. */
  ca?: string | null;
  /** true: trust the authorities in `ca` alone. */
  caOnly?: boolean | null;
  /** The client certificate as PEM (its chain may follow it). */
  cert?: string | null;
  /** Its private key as PEM. */
  key?: string | null;
  /** Standard base64 of a PKCS#12 bundle, instead of `cert` and `key`. */
  pkcs12?: string | null;
  /** Of an encrypted `key` or of `pkcs12`. */
  passphrase?: string | null;
  /** The name sent in SNI and verified instead of the URL's host. */
  serverName?: string | null;
}

/**
 * One request for the engine to send (the body of POST /proxy, /stream and /sse). /sse reads
 * `method`, `url`, `headers`, `proxy`, `tls` and `settings.verifySsl` only: events() sends a
 * request with `body`, `multipart` or `auth` through /stream.
 */
export interface ProxyRequest {
  /** Defaults to GET (POST when `multipart` is given). */
  method?: string | null;
  /** Absolute http:// or https:// URL of the target. */
  url: string;
  /** A null value sends an empty one. */
  headers?: Record<string, string | null> | null;
  /**
   * Any JSON value (a value of your own types included, hence `unknown`): a string is sent as its
   * text (see bodyEncoding), anything else as its compact JSON text.
   */
  body?: unknown;
  /** "base64": `body` is the padded standard base64 of the bytes to send; "" and "utf8": its text. */
  bodyEncoding?: '' | 'utf8' | 'base64' | null;
  auth?: AuthConfig | null;
  /** See the warning on RequestSettings. */
  settings?: RequestSettings | null;
  /** A multipart/form-data body, part by part (at most 10,000), instead of `body`. */
  multipart?: readonly MultipartPart[] | null;
  /** An outbound proxy for this request alone (http, https, socks5, socks5h URL); "": direct. */
  proxy?: string | null;
  /** Extra facts for the answer: "connection" adds `Envelope.connection`. */
  include?: readonly 'connection'[] | null;
  /** The request's own TLS trust and client certificate. */
  tls?: TlsMaterial | null;
}

export interface TimingBreakdown {
  dns: number;
  tcp: number;
  tls: number;
  ttfb: number;
  download: number;
  total: number;
}

export interface ResponseCookie {
  name: string;
  value: string;
  domain?: string;
  path?: string;
  /** Printed in UTC, e.g. "Wed, 21 Oct 2026 07:28:00 UTC". */
  expires?: string;
  httpOnly?: true;
  secure?: true;
  sameSite?: 'Lax' | 'Strict' | 'None';
}

export interface RedirectHop {
  status: number;
  location: string;
}

/** One certificate of the chain a TLS server sent. */
export interface CertificateFacts {
  /** RFC 2253, e.g. "CN=localhost,O=Example". */
  subject: string;
  issuer: string;
  /** ISO 8601 UTC. */
  notBefore: string;
  notAfter: string;
  dnsNames: string[];
  ipAddresses: string[];
  /** "AB:CD:...", as `openssl x509 -fingerprint -sha256` prints it. */
  sha256: string;
}

/** The connection that carried the final answer (asked for with `include: ["connection"]`). */
export interface ConnectionFacts {
  httpVersion: '1.0' | '1.1' | '2' | '3';
  alpn: string | null;
  /** null for plain HTTP. */
  tls: {
    version: string;
    cipher: string;
    sessionResumed: boolean;
    /** false when the request turned verification off. */
    verified: boolean;
    /** With verification off: why verification would have failed; null when it would have passed. */
    verifyError: string | null;
    certificates: CertificateFacts[];
  } | null;
  remoteAddress: string;
  remotePort: number;
  localAddress: string;
  localPort: number;
  /** The connection came from the engine's pool. */
  reused: boolean;
  /** Each request of the exchange (the first one and every redirect followed), the final one last. */
  hops: { url: string; status: number; timing: TimingBreakdown }[];
}

/** The members of an envelope that a /stream head has too (its X-Relay-Head). */
export interface EnvelopeHead {
  /** The target's status; 0 when the request failed (see `error`). */
  status: number;
  statusText: string;
  /** The answer's headers, several lines of one name joined. */
  headers: Record<string, string>;
  timeMs: number;
  contentType: string;
  timing: TimingBreakdown;
  /** null when the engine read no cookies. */
  cookies: ResponseCookie[] | null;
  /** Present when redirects were followed. */
  redirectChain?: RedirectHop[];
  /** Milliseconds since the Unix epoch. */
  timestamp: number;
  engine: string;
  requestId: string;
  /** Present (with status 0) when the target request failed. */
  error?: string;
  /** Present when the request's `include` named "connection" and the target answered. */
  connection?: ConnectionFacts;
}

/** What the engine answers on POST /proxy. */
export interface Envelope extends EnvelopeHead {
  /** The answer body: text for "utf8", base64 text for "base64". */
  body: string;
  bodyEncoding: 'utf8' | 'base64';
  sizeBytes: number;
}

/** Helpers for the body; non-enumerable, so the envelope still serialises as the engine sent it. */
export interface EnvelopeBody {
  /** The body as text (base64 bodies decoded as UTF-8). */
  text(): string;
  /** The body's bytes. */
  bytes(): Uint8Array;
  /** The body parsed as JSON; throws SyntaxError when it is not JSON. */
  json<T = unknown>(): T;
  /** The body as a Blob typed with the answer's Content-Type. */
  blob(): Blob;
}

export type ProxyResult = Envelope & EnvelopeBody;

export declare function envelopeText(envelope: Pick<Envelope, 'body' | 'bodyEncoding'>): string;
export declare function envelopeBytes(envelope: Pick<Envelope, 'body' | 'bodyEncoding'>): Uint8Array;
export declare function envelopeJson<T = unknown>(envelope: Pick<Envelope, 'body' | 'bodyEncoding'>): T;
export declare function envelopeBlob(envelope: Pick<Envelope, 'body' | 'bodyEncoding' | 'contentType'>): Blob;
export declare function withBodyHelpers<E extends Envelope>(envelope: E): E & EnvelopeBody;
/** A copy of `request` whose body is `bytes` as base64, with bodyEncoding "base64". */
export declare function withBinaryBody<R extends ProxyRequest>(
  request: R, bytes: Uint8Array | ArrayBuffer | ArrayBufferView,
): R & { body: string; bodyEncoding: 'base64' };

export declare function bytesToBase64(bytes: Uint8Array | ArrayBuffer | ArrayBufferView): string;
/** Throws SyntaxError for a text that is not base64 (blanks are ignored). */
export declare function base64ToBytes(text: string): Uint8Array;
/** Base64 of a Blob (or File) or of bytes, for `bodyEncoding: "base64"`. */
export declare function encodeBody(data: Blob | Uint8Array | ArrayBuffer | ArrayBufferView): Promise<string>;

// ---- event streams ----------------------------------------------------------------------------

export interface ServerSentEvent {
  /** The last event id the stream set ("" when none). */
  id: string;
  /** The event type; "message" when the stream named none. */
  event: string;
  /** The data lines joined with "\n". */
  data: string;
  /** The reconnection time in milliseconds, once the stream has set one. */
  retry?: number;
}

/** The event-stream format read incrementally. */
export declare class EventStreamParser {
  /** `lastEventId`: the id events carry until the stream sets one. */
  constructor(options?: { lastEventId?: string });
  /** Feeds the next piece of text (cut anywhere); returns the events it completed. */
  push(text: string): ServerSentEvent[];
  /** Ends the stream: an unfinished event is dropped. */
  end(): ServerSentEvent[];
}
export declare function parseEventStream(text: string): ServerSentEvent[];
/** The events of a stream of bytes, decoded as UTF-8 as they arrive. */
export declare function decodeEventStream(
  chunks: AsyncIterable<Uint8Array>, options?: { lastEventId?: string },
): AsyncGenerator<ServerSentEvent, void, undefined>;
/** True when events() sends the request through /stream (it has `body`, `multipart` or `auth`). */
export declare function usesStreamRoute(request: ProxyRequest): boolean;
/** The wait before a reconnection when the stream has set no "retry:". */
export declare const DEFAULT_RETRY_MS: number;

/** A fetch answer's body as pieces; a body that breaks off rejects with StreamCutError. */
export declare function readBody(response: Response, signal?: AbortSignal): AsyncGenerator<Uint8Array, void, undefined>;
/** The JSON object of an X-Relay-Head header; throws SyntaxError otherwise. */
export declare function parseRelayHead(headerValue: string | null | undefined): RelayHead;

/** An open event stream: iterate it for the events, or read the raw bytes through chunks() (one or the other). */
export interface EventStream extends AsyncIterable<ServerSentEvent> {
  /** The target's status code. */
  status: number;
  /** The answer's headers (through /stream: the target's, from its head). */
  headers: Headers;
  /** The engine's request id (X-Request-Id). */
  requestId: string | null;
  chunks(): AsyncIterable<Uint8Array>;
}

/**
 * The head of a streamed relay (X-Relay-Head), as the engine reports it before the body: the
 * envelope without `body`, `bodyEncoding` and `sizeBytes`; with status 0 and `error` when
 * nothing came from the target.
 */
export type RelayHead = EnvelopeHead;

export interface RelayStream {
  head: RelayHead;
  requestId: string | null;
  /** The body's pieces; a body cut off before its end rejects with StreamCutError. */
  body: AsyncIterable<Uint8Array>;
}

// ---- spec watching ----------------------------------------------------------------------------

export interface WatchRegistration {
  collectionId: string;
  filePath: string;
  /** Milliseconds since the Unix epoch. */
  lastModTime: number;
  message: string;
  success: boolean;
}

export interface ChangeNotice {
  collectionId: string;
  /** The file's new content. */
  content: string;
  filePath: string;
  /** Milliseconds since the Unix epoch. */
  timestamp: number;
  type: 'spec_file_changed';
}

/** Iterate for the notices (unless `onChange` was given); close() unsubscribes. */
export interface ChangeSubscription extends AsyncIterable<ChangeNotice> {
  close(): void;
}

export interface SpecWatch extends ChangeSubscription {
  registration: WatchRegistration;
}

export interface ChangesOptions {
  signal?: AbortSignal;
  /** Delivers the notices to this callback instead of the iterator. */
  onChange?: (notice: ChangeNotice) => void;
  /** Told when the hub closes the connection or a notice cannot be read. */
  onError?: (error: Error) => void;
  /** Only the notices of this file. */
  filePath?: string;
  /** A WebSocket class for runtimes without a global one. */
  WebSocket?: typeof WebSocket;
}

// ---- discovery --------------------------------------------------------------------------------

export interface HealthReport {
  arch: string;
  engine: string;
  /** Each ability as `true`; newer engines add flags. */
  features: Record<string, boolean>;
  go: string;
  goroutines: number;
  os: string;
  status: 'online';
  timestamp: number;
  version: string;
}

export interface EngineInfo {
  /** e.g. "http://127.0.0.1:10533" */
  baseUrl: string;
  port: number;
  engine: string;
  version: string;
  features: Record<string, boolean>;
  /** The engine requires its token (features.tokenRequired). */
  tokenRequired: boolean;
  health: HealthReport;
}

export interface DiscoverOptions {
  /** The ports to try, in order; default CANDIDATE_PORTS. */
  ports?: readonly number[];
  /** A loopback name; default "127.0.0.1". */
  host?: string;
  /** Bound of the whole search in ms; default 3000. */
  timeoutMs?: number;
  /** Bound of one port's look in ms; default 1500. */
  portTimeoutMs?: number;
  signal?: AbortSignal;
}

export interface DiscoveryAttempt {
  port: number;
  outcome: 'no-answer' | 'timeout' | 'not-engine' | 'origin-refused';
  message: string;
}

/**
 * Finds the engine; rejects with OriginNotAllowedError (with `port`, `attempts` and a message that
 * says how to admit the page) when an engine answers but does not admit this page's origin, and
 * with EngineUnreachableError (with `attempts`) when no port holds one.
 */
export declare function discover(options?: DiscoverOptions): Promise<EngineInfo>;
/** Reads /health of one base URL. */
export declare function probe(baseUrl: string, options?: { signal?: AbortSignal; timeoutMs?: number }): Promise<EngineInfo>;
/** What a health report says; throws ProtocolError when it is not one. */
export declare function describeEngine(baseUrl: string, health: unknown): EngineInfo;

// ---- the client -------------------------------------------------------------------------------

/** The header that carries the engine token on HTTP routes. */
export declare const TOKEN_HEADER: 'X-Torvex-Engine';

export interface CallOptions {
  signal?: AbortSignal;
}

export interface RequestOptions extends CallOptions {
  method?: string;
  /** A value sent as the JSON body. */
  json?: unknown;
  /** True for a response that is the route's own answer whatever its status. */
  passStatus?: (response: Response) => boolean;
}

export interface ProxyOptions extends CallOptions {
  /** "throw" (default): a target failure rejects with TargetError; "return": it resolves with the envelope. */
  targetErrors?: 'throw' | 'return';
}

export interface OpenEventsOptions extends CallOptions {
  /** "auto" (default): /stream for a request with body, multipart or auth, else /sse. */
  via?: 'auto' | 'sse' | 'stream';
  /** Sent as the Last-Event-ID header; the events carry it until the stream sets its own id. */
  lastEventId?: string;
}

export interface EventsOptions extends CallOptions {
  via?: 'auto' | 'sse' | 'stream';
  /** Opens the stream again when it ends or breaks off, with Last-Event-ID. */
  reconnect?: boolean;
  /** The wait before a reconnection until the stream sets one with "retry:"; default 3000. */
  retryMs?: number;
  /** Reconnections in a row without an event before giving up; default no bound. */
  maxRetries?: number;
}

/** fetch's init, with the request members that fetch has no word for. */
export interface RelayFetchInit extends Omit<RequestInit, 'body'> {
  body?: string | Blob | ArrayBuffer | ArrayBufferView | FormData | URLSearchParams | null;
  settings?: RequestSettings | null;
  tls?: TlsMaterial | null;
  proxy?: string | null;
  include?: readonly 'connection'[] | null;
  auth?: AuthConfig | null;
}

/** A standard Response of the target's answer; `envelope` is the engine's. */
export interface RelayResponse extends Response {
  readonly envelope: Envelope;
}

/** A registered TLS profile (no key, no passphrase). */
export interface TlsProfile {
  authorities: number;
  caOnly: boolean;
  /** Milliseconds since the Unix epoch. */
  created: number;
  hasCertificate: boolean;
  id: string;
  serverName: string;
  subject: string;
}

export interface TlsProfileList {
  limit: number;
  /** Oldest first. */
  profiles: TlsProfile[];
}

export interface TunnelOptions extends CallOptions {
  /** Offered to the target and by the page's own socket, so socket.protocol is the target's choice. */
  protocols?: readonly string[];
  closeCodes?: boolean;
  /** The id of a TLS profile for a wss:// target. */
  tlsProfile?: string;
  /** A WebSocket class for runtimes without a global one. */
  WebSocket?: typeof WebSocket;
}

export declare class EngineClient {
  constructor(options: { baseUrl: string; token?: string });
  readonly baseUrl: string;
  readonly token: string | undefined;
  /** Set by EngineClient.discover. */
  engine?: EngineInfo;
  static discover(options?: DiscoverOptions & { token?: string }): Promise<EngineClient>;
  /** One call with the token header; rejects with the typed refusal. */
  request(path: string, options?: RequestOptions): Promise<Response>;
  health(options?: CallOptions): Promise<EngineInfo>;
  proxy(request: ProxyRequest, options?: ProxyOptions): Promise<ProxyResult>;
  /** The platform's fetch through the engine. */
  fetch(input: string | URL | Request, init?: RelayFetchInit): Promise<RelayResponse>;
  openEvents(request: ProxyRequest, options?: OpenEventsOptions): Promise<EventStream>;
  events(request: ProxyRequest, options?: EventsOptions): AsyncGenerator<ServerSentEvent, void, undefined>;
  stream(request: ProxyRequest, options?: ProxyOptions): Promise<RelayStream>;
  tunnelUrl(target: string, options?: Omit<TunnelUrlOptions, 'token'>): string;
  openTunnel(target: string, options?: TunnelOptions): Promise<WebSocket>;
  /** POST /tls-profiles. */
  createTlsProfile(tls: TlsMaterial, options?: CallOptions): Promise<TlsProfile>;
  /** GET /tls-profiles. */
  listTlsProfiles(options?: CallOptions): Promise<TlsProfileList>;
  /** DELETE /tls-profiles/<id>. */
  deleteTlsProfile(id: string, options?: CallOptions): Promise<void>;
  registerSpec(file: { filePath: string; collectionId?: string }, options?: CallOptions): Promise<WatchRegistration>;
  changes(options?: ChangesOptions): Promise<ChangeSubscription>;
  watch(file: { filePath: string; collectionId?: string }, options?: Omit<ChangesOptions, 'filePath'>): Promise<SpecWatch>;
  /** The typed reason a WebSocket route refused, found through a plain HTTP call. */
  explainRefusal(socketError: SocketRefusedError, signal?: AbortSignal, rule?: string): Promise<EngineError>;
}

// ---- errors -----------------------------------------------------------------------------------

export type EngineErrorKind =
  | 'unreachable' | 'origin-not-allowed' | 'host-not-allowed' | 'token-required'
  | 'method-not-allowed' | 'route-not-found' | 'request-refused' | 'invalid-request' | 'target-failed'
  | 'stream-cut' | 'socket-refused' | 'protocol';

export interface EngineErrorDetails {
  status?: number;
  url?: string;
  cause?: unknown;
}

export declare class EngineError extends Error {
  constructor(kind: EngineErrorKind, message: string, details?: EngineErrorDetails);
  readonly kind: EngineErrorKind;
  /** The engine's HTTP status, when it answered one. */
  readonly status: number | undefined;
  readonly url: string | undefined;
}
export declare class EngineUnreachableError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails & { attempts?: DiscoveryAttempt[] });
  readonly kind: 'unreachable';
  /** What each port gave, when discovery failed. */
  readonly attempts: DiscoveryAttempt[];
}
export declare class OriginNotAllowedError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails & { attempts?: DiscoveryAttempt[]; port?: number; origin?: string });
  readonly kind: 'origin-not-allowed';
  /** From discover(): the port of the engine that refused this origin. */
  readonly port: number | undefined;
  /** From discover(): what each port gave. */
  readonly attempts: DiscoveryAttempt[];
}
export declare class HostNotAllowedError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'host-not-allowed';
}
export declare class TokenRequiredError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'token-required';
}
export declare class MethodNotAllowedError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'method-not-allowed';
}
export declare class RouteNotFoundError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'route-not-found';
}
export declare class EngineRequestError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'request-refused';
}
/** The engine refused the request record itself (malformed, unusable proxy or TLS material, no URL). */
export declare class RequestError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails & { envelope?: Envelope | RelayHead | null });
  readonly kind: 'invalid-request';
  /** The error envelope or /stream head that said so; null for a 400 answer of /sse. */
  readonly envelope: Envelope | RelayHead | null;
}
export declare class TargetError extends EngineError {
  constructor(envelope: EnvelopeHead | null, details?: EngineErrorDetails & { message?: string });
  readonly kind: 'target-failed';
  /** The relay's envelope or /stream head (status 0 and `error`); null for a 502 answer of /sse. */
  readonly envelope: ProxyResult | RelayHead | null;
}
export declare class StreamCutError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'stream-cut';
}
export declare class SocketRefusedError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'socket-refused';
}
export declare class ProtocolError extends EngineError {
  constructor(message: string, details?: EngineErrorDetails);
  readonly kind: 'protocol';
}

/** The typed error for an engine answer with an error status, or null below 400. */
export declare function refusalFromAnswer(status: number, bodyText: string, url?: string): EngineError | null;
/** The "error" member of a JSON error body, or the text itself. */
export declare function errorMessageOf(bodyText: string): string;
/** True when an envelope's `error` is the engine's refusal of the request record. */
export declare function isRequestFault(errorText: string | null | undefined): boolean;
/** The RequestError or TargetError of a failed envelope or /stream head. */
export declare function relayFailureOf(
  envelope: EnvelopeHead, details?: EngineErrorDetails,
): RequestError | TargetError;

// ---- pure helpers of the client ---------------------------------------------------------------

/** The settings that a present block would otherwise turn off: verifySsl and followRedirects, true. */
export declare const SAFE_SETTINGS: Readonly<{ verifySsl: true; followRedirects: true }>;
/** A copy of `request` whose settings block (when present) holds verifySsl and followRedirects. */
export declare function withSafeSettings<R extends ProxyRequest>(request: R): R;
/** The members that carry a fetch body, and the Content-Type that goes with it (null: the engine writes it). */
export declare function convertBody(body: RelayFetchInit['body']): Promise<{
  members: Pick<ProxyRequest, 'body' | 'bodyEncoding' | 'multipart'>;
  contentType?: string | null;
}>;
/** fetch's arguments as a request record, with the signal and redirect mode apart. */
export declare function fetchToRequest(input: string | URL | Request, init?: RelayFetchInit): Promise<{
  request: ProxyRequest & { method: string; headers: Record<string, string> };
  signal: AbortSignal | null | undefined;
  redirect: RequestRedirect;
}>;
/** A successful envelope as a standard Response. */
export declare function envelopeToResponse(
  envelope: Envelope, options?: { requestUrl?: string; method?: string },
): RelayResponse;
