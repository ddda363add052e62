/*
 * Turns the raw /ws query into tunnel options, checking protocol first, then closeCodes, then
 * tlsProfile. The first unusable value ends the read with Error set, so Options may then be only
 * partly filled.
 */
#include "ws/tunnel_options.hpp"

#include "base/token.hpp"
#include "ws/tunnel_rules.hpp"

#include <algorithm>

namespace engine::ws {

TunnelOptionsRead readTunnelOptions(std::string_view rawQuery) {
  TunnelOptionsRead read;
  for (std::string& name : allQueryValues(rawQuery, "protocol")) {
    if (!isToken(name)) {
      read.Error = "Invalid protocol parameter " + quoteString(name) +
                   " (a subprotocol name is one token, without blanks, commas or other separators)";
      return read;
    }
    std::vector<std::string>& protocols = read.Options.Protocols;
    // Names compare with their letter case, so chat and Chat may both be offered.
    if (std::find(protocols.begin(), protocols.end(), name) != protocols.end()) {
      read.Error = "Duplicate protocol parameter " + quoteString(name);
      return read;
    }
    protocols.push_back(std::move(name));
  }
  std::optional<std::string> closeCodes = firstQueryValue(rawQuery, "closeCodes");
  if (closeCodes && *closeCodes != "0" && *closeCodes != "1") {
    read.Error = "Invalid closeCodes parameter " + quoteString(*closeCodes) + " (must be 1 or 0)";
    return read;
  }
  // An absent parameter compares unequal to "1" and leaves the option off.
  read.Options.PassCloseCodes = closeCodes == "1";
  read.Options.ProfileID = firstQueryValue(rawQuery, "tlsProfile");
  // Absent is fine; present without a value is not.
  if (read.Options.ProfileID && read.Options.ProfileID->empty()) {
    read.Error = "Invalid tlsProfile parameter \"\" (the id of a profile from POST /tls-profiles)";
    return read;
  }
  return read;
}

}  // namespace engine::ws
