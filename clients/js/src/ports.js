// The loopback ports the engine tries when it binds, in its order. This is the one copy kept in
// the client; the engine's list lives in src/engine/config.cpp (portCandidates): the PORT setting
// first (default 10533), then these fixed ports, then a port chosen by the system, which no page
// can guess.
export const CANDIDATE_PORTS = Object.freeze([10533, 10534, 10535, 8080, 8081]);

// The host names the engine answers to; any other name in Host gets 403 "Host not allowed".
export const LOOPBACK_HOSTS = Object.freeze(['localhost', '127.0.0.1', '[::1]']);

// True when `baseUrl` names the engine by a host name it accepts (letter case ignored).
export function isLoopbackBase(baseUrl) {
  return LOOPBACK_HOSTS.includes(new URL(baseUrl).hostname.toLowerCase());
}
