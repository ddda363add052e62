#pragma once
// The opt-in abilities of one /ws tunnel, read from the engine's own query parameters:
//   protocol=NAME (repeatable)  subprotocols offered to the target, in this order
//   closeCodes=1                close frames pass their code and reason to the other side
//   tlsProfile=ID               a wss:// target is dialled with that registered TLS profile
// Without them the tunnel behaves as it always has. No I/O here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::ws {

struct TunnelOptions {
  std::vector<std::string> Protocols;  ///< offered to the target; empty: no subprotocol asked
  bool PassCloseCodes = false;
  std::optional<std::string> ProfileID;  ///< "tlsProfile": the TLS profile to dial with
};

/// The options, or the message of the 400 answer when a parameter is unusable.
struct TunnelOptionsRead {
  TunnelOptions Options;
  std::optional<std::string> Error;
};

/// Reads "protocol" (each value an HTTP token, none twice), "closeCodes" ("1" on, "0" off, the
/// first value counts) and "tlsProfile" (not empty, the first value counts) from a raw /ws query.
TunnelOptionsRead readTunnelOptions(std::string_view rawQuery);

}  // namespace engine::ws
