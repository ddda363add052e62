#pragma once
// The routes of the TLS profile registry (behind the guarded CORS layer):
//   POST   /tls-profiles        body: a TLS record; 201 with the new profile's summary
//   GET    /tls-profiles        200 {"profiles":[summary...],"limit":N}, no key material
//   DELETE /tls-profiles/<id>   204; 404 for an unknown id
// Refusals are plain error replies with a JSON body {"error":"..."}: 400 for a faulty record
// (the reading's own text, which never holds key material), 429 when the registry is full, 405
// for another method.
#include "http/exchange.hpp"
#include "ws/tls_profiles.hpp"

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace engine::ws {

/// The path of the registry; a profile's own path is this, '/', its id.
inline constexpr std::string_view tlsProfilesPath = "/tls-profiles";

/// Largest body POST /tls-profiles reads.
inline constexpr std::int64_t maxTlsProfileBodyBytes = std::int64_t{1024} * 1024;

/// Handler of /tls-profiles (GET, POST) on `profiles`.
boost::asio::awaitable<void> handleTlsProfiles(ResponseWriter& w, Request& r,
                                               TlsProfiles& profiles);

/// Handler of /tls-profiles/<id> (DELETE) on `profiles`.
boost::asio::awaitable<void> handleTlsProfile(ResponseWriter& w, Request& r, TlsProfiles& profiles);

}  // namespace engine::ws
