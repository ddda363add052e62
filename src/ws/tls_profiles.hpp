#pragma once
// TLS profiles: TLS material a page registers once and then names in /ws URLs by an id (a page
// cannot send a body with its WebSocket handshake). In memory only; each profile keeps the TLS
// context built from its material, never the key text itself.
#include "tls/material.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace engine::ws {

/// What a listing shows of a profile: no key material.
struct TlsProfileSummary {
  std::string ID;               ///< 32 lower-case hex digits (128 random bits)
  bool HasCertificate = false;  ///< a client certificate is presented
  std::string Subject;          ///< the client certificate's subject (RFC 2253); empty for none
  std::size_t Authorities = 0;  ///< certificates trusted besides (or, caOnly, instead of) the roots
  std::string ServerName;       ///< empty: the URL's host
  bool CaOnly = false;
  std::int64_t CreatedMs = 0;  ///< registration time, milliseconds since the Unix epoch
};

/// One registered profile. Immutable once made; shared by the registry and by every tunnel
/// that uses it, so removing it never breaks a tunnel.
struct TlsProfile {
  TlsProfileSummary Summary;
  std::shared_ptr<boost::asio::ssl::context> Context;  ///< the dialer's context for it
};

/// Most profiles registered at once.
inline constexpr std::size_t maxTlsProfiles = 64;

/// Outcome of a registration: the new profile, or why there is none.
struct TlsProfileAdded {
  std::shared_ptr<const TlsProfile> Profile;  ///< null when refused
  std::string Error;
  bool Full = false;  ///< refused because the registry holds `limit` profiles
};

/// The process's profiles, in order of registration.
/// Thread safety: every member may be called from any thread; a mutex is held briefly, never
/// while a context is built.
class TlsProfiles {
 public:
  explicit TlsProfiles(std::size_t limit = maxTlsProfiles) : Limit(limit) {}

  /// Builds the profile's context from checked material and registers it under a new random
  /// id. Refused when the identity changes nothing (no authority, certificate or server name),
  /// when its context cannot be built, or when the registry is full.
  TlsProfileAdded add(const TlsIdentity& identity);

  /// The profile with this id, or null.
  std::shared_ptr<const TlsProfile> find(const std::string& id) const;

  /// Removes the profile; false when there is none with this id. Tunnels using it keep it.
  bool remove(const std::string& id);

  /// Summaries of every profile, oldest first.
  std::vector<TlsProfileSummary> list() const;

  std::size_t limit() const noexcept { return Limit; }

 private:
  mutable std::mutex Mutex;
  std::vector<std::shared_ptr<const TlsProfile>> Profiles;
  std::size_t Limit;
};

/// A profile as JSON: {"authorities","caOnly","created","hasCertificate","id","serverName",
/// "subject"} (byte order of the names).
std::string tlsProfileJSON(const TlsProfileSummary& summary);
/// The listing: {"limit":N,"profiles":[profile...]}.
std::string tlsProfileListJSON(const std::vector<TlsProfileSummary>& summaries, std::size_t limit);

}  // namespace engine::ws
