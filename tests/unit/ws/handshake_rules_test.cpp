/*
 * Checks the rules of the WebSocket opening handshake on both sides: judging and answering a
 * client's request, and taking a target URL apart, building the request for it and judging the
 * reply. Request cases start from one acceptable set of headers and change it through small
 * helpers, so a refusal can be traced to the change. Where a request breaks several rules, the
 * order of the checks decides the refusal, and some cases break two rules at once to fix that
 * order.
 */
#include "ws/handshake_rules.hpp"

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

// The base of the request cases, so it must stay acceptable as a whole. Its Connection value is a
// list, which shows that the upgrade token is also found behind another one.
const HeaderList goodHandshake{
    {"Host", "127.0.0.1:10533"},
    {"Connection", "keep-alive, Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Origin", "http://localhost:3000"},
};

// Works on its own copy of the headers, so the shared base stays unchanged and calls can be
// nested. The cases rely on the new value replacing the old one: a Connection of keep-alive must
// leave no upgrade token behind.
HeaderList with(HeaderList headers, std::string_view name, std::string_view value) {
  setHeader(headers, name, value);
  return headers;
}

HeaderList without(HeaderList headers, std::string_view name) {
  removeHeader(headers, name);
  return headers;
}

TEST(UpgradeChecks, FirstFailingCheckDecidesInOrder) {
  const std::string notWS = "websocket: the client is not using the websocket protocol: ";
  const std::string connection = notWS + "'upgrade' token not found in 'Connection' header";
  const std::string upgrade = notWS + "'websocket' token not found in 'Upgrade' header";
  const std::string method = notWS + "request method is not GET";
  // Reasons are compared exactly, including the spelling of the header name in this text, which
  // differs in case from the one the requests use.
  const std::string version =
      "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string origin = "websocket: request origin not allowed";
  const std::string key =
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
      "value of 16-byte in "
      "length";
  struct Case {
    const char* Name;
    std::string Method;
    HeaderList Headers;
    bool OriginAllowed;
    int Status;  // 0: accepted
    std::string Reason;
  };
  // The order is Connection, Upgrade, method, version, origin, key. A POST with Upgrade h2c
  // therefore gets 400 for the header, not 405 for the method, and a refused origin with a bad key
  // gets 403. Header tokens match in any case, but the method must be exactly GET.
  const Case cases[] = {
      {"accepted", "GET", goodHandshake, true, 0, ""},
      {"tokens in any case", "GET",
       with(with(goodHandshake, "Connection", "UPGRADE"), "Upgrade", "WebSocket"), true, 0, ""},
      {"no upgrade headers at all", "POST",
       without(without(without(goodHandshake, "Connection"), "Upgrade"), "Sec-WebSocket-Key"),
       false, 400, connection},
      {"connection lacks upgrade", "GET", with(goodHandshake, "Connection", "keep-alive"), true,
       400, connection},
      {"upgrade lacks websocket, wrong method too", "POST", with(goodHandshake, "Upgrade", "h2c"),
       true, 400, upgrade},
      {"method POST, version wrong too", "POST", with(goodHandshake, "Sec-WebSocket-Version", "8"),
       true, 405, method},
      {"method is case sensitive", "get", goodHandshake, true, 405, method},
      {"OPTIONS", "OPTIONS", goodHandshake, true, 405, method},
      {"version 8, origin refused too", "GET", with(goodHandshake, "Sec-WebSocket-Version", "8"),
       false, 400, version},
      {"version missing", "GET", without(goodHandshake, "Sec-WebSocket-Version"), true, 400,
       version},
      {"version list holding 13", "GET", with(goodHandshake, "Sec-WebSocket-Version", "8, 13"),
       true, 0, ""},
      {"origin refused, key bad too", "GET", with(goodHandshake, "Sec-WebSocket-Key", "short"),
       false, 403, origin},
      {"key missing", "GET", without(goodHandshake, "Sec-WebSocket-Key"), true, 400, key},
      {"key of 15 bytes", "GET", with(goodHandshake, "Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"),
       true, 400, key},
      {"key not base64", "GET",
       with(goodHandshake, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!="), true, 400, key},
      {"key without padding", "GET",
       with(goodHandshake, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"), true, 400, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int originCalls = 0;
    // Counts its calls through a reference, so the test can tell whether the origin was asked
    // about at all, not just what came of it.
    auto originCheck = [&](const HeaderList&) {
      ++originCalls;
      return c.OriginAllowed;
    };
    std::optional<HandshakeRefusal> refusal = checkUpgradeRequest(c.Method, c.Headers, originCheck);
    if (c.Status == 0) {
      // The reason is read only if the expectation fails, and then refusal does hold a value.
      EXPECT_FALSE(refusal) << refusal->Reason;
      continue;
    }
    // Must stop the test here, because the lines below read through refusal.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Status, c.Status);
    EXPECT_EQ(refusal->Reason, c.Reason);
    // The origin is consulted only after the first four checks passed.
    bool reachedOrigin = c.Status == 403 || c.Reason == key;
    EXPECT_EQ(originCalls, reachedOrigin ? 1 : 0);
  }
}

TEST(AcceptKey, MatchesTheStandardsExample) {
  // The standard hashes the key's text as sent, joined with a fixed suffix, and encodes the digest
  // in Base64; the key is not decoded first.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(acceptAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
  // The protocol line is added only when a subprotocol is given, and the blank line must still
  // come last.
  EXPECT_EQ(acceptAnswer("dGhlIHNhbXBsZSBub25jZQ==", "graphql-transport-ws"),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: graphql-transport-ws\r\n"
            "\r\n");
}

TEST(DialTargetURL, TakesApartWsAndWssOnly) {
  struct Case {
    std::string Url;
    bool Ok;
    bool Tls;
    std::string Host, Port, HostHeader, RequestTarget;
  };
  // Without a port the scheme supplies 80 or 443, and HostHeader leaves it out. An IPv6 host loses
  // its brackets in Host but keeps them in HostHeader. The fragment is dropped, an empty query
  // keeps its question mark, and a space becomes %20 while an existing %20 is not encoded again.
  // User information is refused, even when empty.
  const Case cases[] = {
      {"ws://example.com", true, false, "example.com", "80", "example.com", "/"},
      {"wss://example.com", true, true, "example.com", "443", "example.com", "/"},
      {"WS://Example.com:8080/a/b?x=1&y=%20", true, false, "Example.com", "8080",
       "Example.com:8080", "/a/b?x=1&y=%20"},
      {"wss://127.0.0.1:9443/chat#frag", true, true, "127.0.0.1", "9443", "127.0.0.1:9443",
       "/chat"},
      {"ws://[::1]:81/", true, false, "::1", "81", "[::1]:81", "/"},
      {"ws://h/p?", true, false, "h", "80", "h", "/p?"},
      {"ws://h/a b", true, false, "h", "80", "h", "/a%20b"},
      {"wsx://example.com", false, false, "", "", "", ""},
      {"http://example.com", false, false, "", "", "", ""},
      {"ws://user:pw@example.com", false, false, "", "", "", ""},
      {"ws://user@example.com", false, false, "", "", "", ""},
      {"ws://@example.com", false, false, "", "", "", ""},
      {"ws:example.com", false, false, "", "", "", ""},
      {"ws:///path", false, false, "", "", "", ""},
      {"ws://ex\nample.com", false, false, "", "", "", ""},
      {"", false, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Url);
    std::optional<DialTarget> t = parseDialTarget(c.Url);
    ASSERT_EQ(t.has_value(), c.Ok);
    // A refused URL has no parts to compare.
    if (!t) {
      continue;
    }
    EXPECT_EQ(t->Tls, c.Tls);
    EXPECT_EQ(t->Host, c.Host);
    EXPECT_EQ(t->Port, c.Port);
    EXPECT_EQ(t->HostHeader, c.HostHeader);
    EXPECT_EQ(t->RequestTarget, c.RequestTarget);
  }
}

TEST(UpgradeRequest, HasTheHandshakeHeadersFirstThenThePagesHeaders) {
  DialTarget target{false, "127.0.0.1", "9000", "127.0.0.1:9000", "/echo?x=1"};
  // A line break inside a value would start a header line of its own, so X-Bad is left out
  // entirely. The two Cookie headers stay separate and in order.
  HeaderList extra{{"Origin", "http://localhost:3000"},
                   {"Cookie", "a=1"},
                   {"Cookie", "b=2"},
                   {"X-Bad", "line\r\nInjected: yes"}};
  // The Host line takes HostHeader as it stands; it is not put together from Host and Port.
  EXPECT_EQ(buildUpgradeRequest(target, "S0VZS0VZS0VZS0VZS0VZSw==", extra),
            "GET /echo?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:9000\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: S0VZS0VZS0VZS0VZS0VZSw==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Origin: http://localhost:3000\r\n"
            "Cookie: a=1\r\n"
            "Cookie: b=2\r\n"
            "\r\n");
}

TEST(UpgradeAnswer, AcceptsOnlyAComplete101) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const HeaderList good{{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
  // This combination passes, and each check below spoils one part of it, which shows that status,
  // both upgrade headers and the accept value are all required.
  EXPECT_TRUE(isUpgradeAccepted(101, good, key));
  EXPECT_FALSE(isUpgradeAccepted(200, good, key));
  EXPECT_FALSE(isUpgradeAccepted(101, with(good, "Upgrade", "h2c"), key));
  EXPECT_FALSE(isUpgradeAccepted(101, with(good, "Connection", "close"), key));
  // The accept value must be the one computed from the key that was sent, so a reply that ignores
  // this request's key is refused.
  EXPECT_FALSE(isUpgradeAccepted(101, with(good, "Sec-WebSocket-Accept", "wrong"), key));
  EXPECT_FALSE(isUpgradeAccepted(101, without(good, "Sec-WebSocket-Accept"), key));
}

}  // namespace
}  // namespace engine::ws
