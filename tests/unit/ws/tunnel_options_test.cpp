/*
 * Runs readTunnelOptions over tables of query strings and checks what it reads for subprotocols,
 * close codes and the TLS profile. Each row expects either options or an exact error text.
 * Parameters inside an encoded target belong to that target and must not be taken for the tunnel's
 * own.
 */
#include "ws/tunnel_options.hpp"

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

TEST(TunnelOptions, ReadsProtocolsAndCloseCodesOrRefusesThem) {
  // An empty Error means the query is accepted. In rows with an error the other expected values
  // are mere fillers.
  struct Case {
    std::string Query;
    std::vector<std::string> Protocols;
    bool PassCloseCodes;
    std::optional<std::string> Error;
  };
  const std::string notToken =
      " (a subprotocol name is one token, without blanks, commas or other separators)";
  // Values are decoded before they are checked. In "v1.chat+proto" the plus becomes a blank, so
  // the name is no longer a token; %0D%0A becomes a line break, which is refused and shown escaped
  // in the message. In the second row %26 is decoded only after the query has been split at "&",
  // so its protocol and closeCodes stay part of the target.
  const Case cases[] = {
      // Without the parameters: nothing changes.
      {"", {}, false, std::nullopt},
      {"target=ws%3A%2F%2Fa%2F%3Fprotocol%3Dx%26closeCodes%3D1", {}, false, std::nullopt},
      {"target=ws://a&token=t", {}, false, std::nullopt},
      // Subprotocols, in the page's order.
      {"target=ws://a&protocol=graphql-transport-ws&protocol=graphql-ws",
       {"graphql-transport-ws", "graphql-ws"},
       false,
       std::nullopt},
      {"protocol=v1.chat+proto&protocol=x",
       {},
       false,
       R"(Invalid protocol parameter "v1.chat proto")" + notToken},
      {"protocol=", {}, false, R"(Invalid protocol parameter "")" + notToken},
      {"protocol=a,b", {}, false, R"(Invalid protocol parameter "a,b")" + notToken},
      {"protocol=%0D%0AX-Injected:1",
       {},
       false,
       R"(Invalid protocol parameter "\r\nX-Injected:1")" + notToken},
      {"protocol=a&protocol=b&protocol=a", {}, false, R"(Duplicate protocol parameter "a")"},
      {"protocol=A&protocol=a", {"A", "a"}, false, std::nullopt},  // names are case sensitive
      // Close codes: "1" on, "0" off, the first value counts.
      {"closeCodes=1", {}, true, std::nullopt},
      {"closeCodes=0", {}, false, std::nullopt},
      {"closeCodes=1&closeCodes=yes", {}, true, std::nullopt},
      {"closeCodes=true", {}, false, R"(Invalid closeCodes parameter "true" (must be 1 or 0))"},
      {"closeCodes", {}, false, R"(Invalid closeCodes parameter "" (must be 1 or 0))"},
      {"closecodes=1", {}, false, std::nullopt},
      {"protocol=chat&closeCodes=1", {"chat"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    TunnelOptionsRead read = readTunnelOptions(c.Query);
    EXPECT_EQ(read.Error, c.Error);
    // After an error the options are left unchecked, so their content then is not part of the
    // contract tested here.
    if (!c.Error) {
      EXPECT_EQ(read.Options.Protocols, c.Protocols);
      EXPECT_EQ(read.Options.PassCloseCodes, c.PassCloseCodes);
    }
  }
}

TEST(TunnelOptions, ReadsTheTlsProfile) {
  struct Case {
    std::string Query;
    std::optional<std::string> ProfileID;
    std::optional<std::string> Error;
  };
  // A missing parameter gives no ID, while an empty one is an error. The value "a b" passes, so
  // the form of an ID is not checked at this stage.
  const Case cases[] = {
      {"target=wss://a", std::nullopt, std::nullopt},
      {"target=wss%3A%2F%2Fa%2F%3FtlsProfile%3Dx", std::nullopt, std::nullopt},
      {"target=wss://a&tlsProfile=0a1b", "0a1b", std::nullopt},
      {"tlsProfile=a%20b&tlsProfile=c", "a b", std::nullopt},  // the first counts
      {"tlsprofile=x", std::nullopt, std::nullopt},
      {"tlsProfile=", std::nullopt,
       R"(Invalid tlsProfile parameter "" (the id of a profile from POST /tls-profiles))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    TunnelOptionsRead read = readTunnelOptions(c.Query);
    EXPECT_EQ(read.Error, c.Error);
    // With an expected error the value is compared with itself, which holds for whatever was left
    // in it.
    EXPECT_EQ(read.Options.ProfileID, c.Error ? read.Options.ProfileID : c.ProfileID);
  }
}

}  // namespace
}  // namespace engine::ws
