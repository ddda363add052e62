#include "relay/outbound.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

/// The engine's whole-exchange time-out in these cases.
constexpr std::chrono::nanoseconds defaultTimeout = 30s;

/// The headers as sorted "Name: value" lines, so the cases do not depend on the order of the map.
std::vector<std::string> lines(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    out.push_back(h.Name + ": " + h.Value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

BuiltOutbound build(const char* body, RelayKind kind) {
  auto decoded = decodeProxyRequest(body, false);
  EXPECT_TRUE(decoded) << decoded.Error;
  return buildOutbound(std::move(*decoded), kind, defaultTimeout);
}

struct RequestCase {
  const char* Name;
  const char* Body;  // what the page posts
  const char* Method;
  const char* URL;
  std::vector<std::string> Headers;
  const char* Sent = nullptr;  // body sent; nullptr for none
};

void expectBuilt(const RequestCase& c, RelayKind kind) {
  SCOPED_TRACE(c.Name);
  BuiltOutbound built = build(c.Body, kind);
  ASSERT_EQ(built.Fault, BuildFault::None) << built.Reason;
  const OutboundRequest& r = built.Plan.Request;
  EXPECT_EQ(r.Method, c.Method);
  EXPECT_EQ(r.URL, c.URL);
  EXPECT_EQ(r.Target.ParseError, "");
  EXPECT_EQ(lines(r.Headers), c.Headers);
  if (c.Sent == nullptr) {
    EXPECT_FALSE(r.Body.has_value());
  } else {
    ASSERT_TRUE(r.Body.has_value());
    EXPECT_EQ(*r.Body, c.Sent);
  }
}

TEST(ProxyOutbound, BuiltFromThePagesRequest) {
  const RequestCase cases[] = {
      {"defaults", R"({"url":"http://t.test/p"})", "GET", "http://t.test/p", {}},
      {"method sent as written, with its body",
       R"({"url":"http://t.test/","method":"delete","body":"x"})",
       "delete",
       "http://t.test/",
       {},
       "x"},
      {"no method: GET, but the body still goes (the page named no bodyless method)",
       R"({"url":"http://t.test/","body":"x"})",
       "GET",
       "http://t.test/",
       {},
       "x"},
      {"bodyless methods in any case send no body",
       R"({"url":"http://t.test/","method":"oPtIoNs","body":"x"})",
       "oPtIoNs",
       "http://t.test/",
       {}},
      {"HEAD sends no body",
       R"({"url":"http://t.test/","method":"HEAD","body":{"a":1}})",
       "HEAD",
       "http://t.test/",
       {}},
      {"null body sends none",
       R"({"url":"http://t.test/","method":"POST","body":null})",
       "POST",
       "http://t.test/",
       {}},
      {"a JSON value is sent as compact JSON",
       R"({"url":"http://t.test/","method":"POST","body":{"b":[1, 2],"a":"x"}})",
       "POST",
       "http://t.test/",
       {},
       R"({"a":"x","b":[1,2]})"},
      {"URL not re-encoded",
       R"({"url":"http://t.test/a b?q=<x>&r=%zz"})",
       "GET",
       "http://t.test/a b?q=<x>&r=%zz",
       {}},
      {"names canonical, hop-by-hop and Connection-listed names dropped",
       R"({"url":"http://t.test/","headers":{"x-api-key":"k","connection":"keep-alive, x-trace",
           "x-trace":"1","proxy-authorization":"p","te":"trailers","upgrade":"h2c",
           "accept":"a/b"}})",
       "GET",
       "http://t.test/",
       {"Accept: a/b", "X-Api-Key: k"}},
      {"basic credentials",
       R"({"url":"http://t.test/","headers":{"authorization":"old"},
           "auth":{"type":"basic","basic":{"username":"u","password":"p:w"}}})",
       "GET",
       "http://t.test/",
       {"Authorization: Basic dTpwOnc="}},
      {"basic without a user name adds nothing",
       R"({"url":"http://t.test/","auth":{"type":"basic","basic":{"password":"p"}}})",
       "GET",
       "http://t.test/",
       {}},
      {"bearer token",
       R"({"url":"http://t.test/","auth":{"type":"bearer","bearer":{"token":"t"}}})",
       "GET",
       "http://t.test/",
       {"Authorization: Bearer t"}},
      {"type compared exactly",
       R"({"url":"http://t.test/","auth":{"type":"Bearer","bearer":{"token":"t"}}})",
       "GET",
       "http://t.test/",
       {}},
      {"API key in a header, under its canonical name",
       R"({"url":"http://t.test/",
           "auth":{"type":"apikey","apiKey":{"key":"x-key","value":"v","addTo":"header"}}})",
       "GET",
       "http://t.test/",
       {"X-Key: v"}},
      {"API key in the query",
       R"({"url":"http://t.test/p?b=2&k=old&a=1",
           "auth":{"type":"apikey","apiKey":{"key":"k","value":"s e","addTo":"query"}}})",
       "GET",
       "http://t.test/p?a=1&b=2&k=s+e",
       {}},
  };
  for (const auto& c : cases) {
    expectBuilt(c, RelayKind::Proxy);
    expectBuilt(c, RelayKind::Stream);
  }
}

TEST(SSEOutbound, BuiltFromThePagesRequest) {
  const RequestCase cases[] = {
      {"defaults",
       R"({"url":"http://t.test/s"})",
       "GET",
       "http://t.test/s",
       {"Accept: text/event-stream"}},
      {"method sent as written",
       R"({"url":"http://t.test/","method":"delete"})",
       "delete",
       "http://t.test/",
       {"Accept: text/event-stream"}},
      {"URL not re-encoded",
       R"({"url":"http://t.test/a b?q=<x>&r=%zz"})",
       "GET",
       "http://t.test/a b?q=<x>&r=%zz",
       {"Accept: text/event-stream"}},
      {"URL without a scheme is left to the exchange",
       R"({"url":"127.0.0.1/x"})",
       "GET",
       "127.0.0.1/x",
       {"Accept: text/event-stream"}},
      {"names canonical, hop-by-hop names passed on",
       R"({"url":"http://t.test/","headers":{"x-api-key":"k","connection":"keep-alive, x-api-key",
           "proxy-authorization":"p","te":"trailers","upgrade":"h2c"}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream", "Connection: keep-alive, x-api-key", "Proxy-Authorization: p",
        "Te: trailers", "Upgrade: h2c", "X-Api-Key: k"}},
      {"page's accept kept",
       R"({"url":"http://t.test/","headers":{"accept":"application/json"}})",
       "GET",
       "http://t.test/",
       {"Accept: application/json"}},
      {"empty accept replaced",
       R"({"url":"http://t.test/","headers":{"Accept":""}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream"}},
      {"null header value sent empty",
       R"({"url":"http://t.test/","headers":{"X-A":null}})",
       "GET",
       "http://t.test/",
       {"Accept: text/event-stream", "X-A: "}},
      {"body, auth and settings do not change the request",
       R"({"url":"http://t.test/","method":"POST","body":{"a":1},
           "auth":{"type":"bearer","bearer":{"token":"t"}},
           "settings":{"timeoutMs":5,"followRedirects":false}})",
       "POST",
       "http://t.test/",
       {"Accept: text/event-stream"}},
      {"API key not added to the query",
       R"({"url":"http://t.test/?a=1",
           "auth":{"type":"apikey","apiKey":{"key":"k","value":"v","addTo":"query"}}})",
       "GET",
       "http://t.test/?a=1",
       {"Accept: text/event-stream"}},
  };
  for (const auto& c : cases) {
    expectBuilt(c, RelayKind::SSE);
  }
}

TEST(SSEOutbound, SameCanonicalNameGivesOneHeader) {
  BuiltOutbound built =
      build(R"({"url":"http://t.test/","headers":{"x-a":"1","X-A":"2"}})", RelayKind::SSE);
  ASSERT_EQ(built.Fault, BuildFault::None);
  auto got = lines(built.Plan.Request.Headers);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1] == "X-A: 1" || got[1] == "X-A: 2") << got[1];
}

TEST(Outbound, HowTheExchangeBehaves) {
  struct Case {
    const char* Body;
    RelayKind Kind;
    std::optional<std::chrono::milliseconds> Timeout;
    RedirectPolicy Policy;
    long ReceiveBuffer;
    bool SkipVerify;
    bool TimeoutEndsAtHead = false;
  };
  constexpr auto record = RedirectPolicy::FollowAndRecord;
  const Case cases[] = {
      {R"({"url":"http://t.test/"})", RelayKind::Proxy, 30s, record, wholeBodyReceiveBufferBytes,
       false},
      {R"({"url":"http://t.test/","settings":{}})", RelayKind::Proxy, 30s,
       RedirectPolicy::StopAtFirst, wholeBodyReceiveBufferBytes, true},
      {R"({"url":"http://t.test/","settings":{"timeoutMs":1500,"followRedirects":true,
          "verifySsl":true}})",
       RelayKind::Proxy, 1500ms, record, wholeBodyReceiveBufferBytes, false},
      {R"({"url":"http://t.test/","settings":{"timeoutMs":-5,"followRedirects":true}})",
       RelayKind::Proxy, 30s, record, wholeBodyReceiveBufferBytes, true},
      {R"({"url":"http://t.test/","settings":null})", RelayKind::Proxy, 30s, record,
       wholeBodyReceiveBufferBytes, false},
      {R"({"url":"http://t.test/"})", RelayKind::SSE, std::nullopt, RedirectPolicy::Follow, 0,
       false},
      {R"({"url":"http://t.test/","settings":{"timeoutMs":5,"followRedirects":false}})",
       RelayKind::SSE, std::nullopt, RedirectPolicy::Follow, 0, true},
      {R"({"url":"http://t.test/","settings":{"verifySsl":true}})", RelayKind::SSE, std::nullopt,
       RedirectPolicy::Follow, 0, false},
      // A stream: /proxy's settings, the time-out up to the head, the body in small pieces.
      {R"({"url":"http://t.test/"})", RelayKind::Stream, 30s, record, 0, false, true},
      {R"({"url":"http://t.test/","settings":{}})", RelayKind::Stream, 30s,
       RedirectPolicy::StopAtFirst, 0, true, true},
      {R"({"url":"http://t.test/","settings":{"timeoutMs":1500,"followRedirects":true,
          "verifySsl":true}})",
       RelayKind::Stream, 1500ms, record, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    BuiltOutbound built = build(c.Body, c.Kind);
    ASSERT_EQ(built.Fault, BuildFault::None);
    const ExchangeOptions& o = built.Plan.Options;
    EXPECT_EQ(o.Timeout, c.Timeout);
    EXPECT_EQ(o.Policy, c.Policy);
    EXPECT_EQ(o.ReceiveBufferBytes, c.ReceiveBuffer);
    EXPECT_EQ(o.TimeoutEndsAtHead, c.TimeoutEndsAtHead);
    EXPECT_EQ(built.Plan.SkipVerify, c.SkipVerify);
  }
}

TEST(Outbound, ReadsTheURLOnceAndKeepsThePagesForTheLog) {
  BuiltOutbound built = build(R"({"url":"HTTP://u:pw@T.test/a?x=1",
      "auth":{"type":"apikey","apiKey":{"key":"k","value":"v","addTo":"query"}}})",
                              RelayKind::Proxy);
  ASSERT_EQ(built.Fault, BuildFault::None);
  const OutboundPlan& plan = built.Plan;
  EXPECT_EQ(plan.Request.URL, "HTTP://u:pw@T.test/a?k=v&x=1");
  EXPECT_EQ(plan.Request.Target.URL, "http://u:pw@T.test/a?k=v&x=1");
  EXPECT_EQ(plan.Request.Target.Host, "t.test");
  EXPECT_EQ(plan.PageURL, "HTTP://u:pw@T.test/a?x=1");

  built = build(R"({"url":"ftp://t.test/"})", RelayKind::SSE);
  ASSERT_EQ(built.Fault, BuildFault::None);  // read, but nothing can be sent to it
  EXPECT_EQ(built.Plan.Request.Target.SendError, "unsupported protocol scheme \"ftp\"");
}

TEST(Outbound, ThePagesProxyForEveryRelayKind) {
  struct Case {
    const char* Body;
    std::optional<std::string> URL;  // absent: the environment's settings decide
    const char* Username;
    const char* Password;
  };
  const Case cases[] = {
      {R"({"url":"http://t.test/"})", std::nullopt, "", ""},
      {R"({"url":"http://t.test/","proxy":null})", std::nullopt, "", ""},
      {R"({"url":"http://t.test/","proxy":""})", "", "", ""},
      {R"({"url":"http://t.test/","proxy":"socks5h://u:p%40ss@p.test:1080"})",
       "socks5h://p.test:1080", "u", "p@ss"},
      {R"({"url":"http://t.test/","Proxy":"http://p.test:3128"})", "http://p.test:3128", "", ""},
  };
  for (RelayKind kind : {RelayKind::Proxy, RelayKind::SSE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Body);
      BuiltOutbound built = build(c.Body, kind);
      ASSERT_EQ(built.Fault, BuildFault::None) << built.Reason;
      const auto& proxy = built.Plan.Request.Proxy;
      ASSERT_EQ(proxy.has_value(), c.URL.has_value());
      if (proxy) {
        EXPECT_EQ(proxy->URL, *c.URL);
        EXPECT_EQ(proxy->Username, c.Username);
        EXPECT_EQ(proxy->Password, c.Password);
      }
    }
  }
}

TEST(Outbound, ThePagesTlsForEveryRelayKind) {
  struct Case {
    const char* Body;
    const char* ServerName;  // nullptr: no identity
  };
  const Case cases[] = {
      {R"({"url":"https://t.test/"})", nullptr},
      {R"({"url":"https://t.test/","tls":null})", nullptr},
      // Material that changes nothing runs with the engine's own trust.
      {R"({"url":"https://t.test/","tls":{}})", nullptr},
      {R"({"url":"https://t.test/","tls":{"passphrase":"unused"}})", nullptr},
      {R"({"url":"https://t.test/","TLS":{"serverName":"api.internal"}})", "api.internal"},
  };
  for (RelayKind kind : {RelayKind::Proxy, RelayKind::SSE, RelayKind::Stream}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Body);
      BuiltOutbound built = build(c.Body, kind);
      ASSERT_EQ(built.Fault, BuildFault::None) << built.Reason;
      const auto& identity = built.Plan.Identity;
      ASSERT_EQ(identity.has_value(), c.ServerName != nullptr);
      if (identity) {
        EXPECT_EQ(identity->ServerName, c.ServerName);
        EXPECT_EQ(identity->PoolKey.size(), 64u);
      }
    }
  }
}

TEST(Outbound, UnbuildableRequests) {
  struct Case {
    const char* Body;
    BuildFault Fault;
    const char* Reason;  // exact, or the start of it for a URL
  };
  const Case cases[] = {
      {R"({})", BuildFault::NoURL, ""},
      {R"({"url":"","method":"GE T"})", BuildFault::NoURL, ""},
      {R"({"url":"http://t.test/","method":"GE T"})", BuildFault::BadMethod,
       "net/http: invalid method \"GE T\""},
      {R"({"url":"http://t.test/","method":"GET\n"})", BuildFault::BadMethod,
       "net/http: invalid method \"GET\n\""},
      {R"({"url":"http://a b/","method":"GE T"})", BuildFault::BadMethod,
       "net/http: invalid method \"GE T\""},
      {R"({"url":"http://a b/"})", BuildFault::BadURL,
       "parse \"http://a b/\": invalid character \" \" in host name"},
      {R"({"url":"http://t.test:port/"})", BuildFault::BadURL, "parse \"http://t.test:port/\""},
      {R"({"url":"http://t.test/\u0001"})", BuildFault::BadURL, "parse \""},
      {R"({"url":"http://t.test/","proxy":"socks4://u:pw@p.test"})", BuildFault::BadProxy,
       R"(invalid proxy URL "socks4://u:***@p.test": unsupported proxy scheme "socks4" (use )"
       R"(http, https, socks5 or socks5h))"},
      // The URL is checked before the proxy.
      {R"({"url":"http://a b/","proxy":"socks4://p.test"})", BuildFault::BadURL, "parse \""},
      {R"({"url":"http://t.test/","tls":{"caOnly":true}})", BuildFault::BadTls,
       R"(tls: "caOnly" needs the authorities to trust in "ca")"},
      {R"({"url":"http://t.test/","tls":{"serverName":"a b"}})", BuildFault::BadTls,
       R"(tls "serverName": is not a host name)"},
      {R"({"url":"http://t.test/","tls":{"key":"-----BEGIN PRIVATE KEY-----"}})",
       BuildFault::BadTls, R"(tls: "key" needs its certificate in "cert")"},
      // The proxy is checked before the TLS material.
      {R"({"url":"http://t.test/","proxy":"socks4://p.test","tls":{"caOnly":true}})",
       BuildFault::BadProxy,
       R"(invalid proxy URL "socks4://p.test": unsupported proxy scheme "socks4" (use )"
       R"(http, https, socks5 or socks5h))"},
  };
  for (RelayKind kind : {RelayKind::Proxy, RelayKind::SSE, RelayKind::Stream}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Body);
      BuiltOutbound built = build(c.Body, kind);
      EXPECT_EQ(built.Fault, c.Fault);
      EXPECT_TRUE(built.Reason.starts_with(c.Reason)) << built.Reason;
      if (c.Fault != BuildFault::BadURL) {
        EXPECT_EQ(built.Reason, c.Reason);
      }
    }
  }
}

TEST(ProxyOutbound, BodyMembersShapeWhatIsSent) {
  struct Case {
    const char* Name;
    const char* Body;
    const char* Method;
    std::vector<std::string> Headers;
    std::optional<std::string> Sent;
    std::vector<std::string> FormNames;  // the parts sent, by name; empty: no form
  };
  const Case cases[] = {
      {"base64 body, decoded, sent as octet-stream",
       R"({"url":"http://t.test/","method":"PUT","body":"AP8=","bodyEncoding":"base64"})",
       "PUT",
       {"Content-Type: application/octet-stream"},
       std::string("\x00\xff", 2),
       {}},
      {"base64 body keeps the page's type",
       R"({"url":"http://t.test/","method":"POST","body":"eA==","bodyEncoding":"base64",
           "headers":{"content-type":"image/png"}})",
       "POST",
       {"Content-Type: image/png"},
       "x",
       {}},
      {"base64 body dropped with a bodyless method, and no type added",
       R"({"url":"http://t.test/","method":"get","body":"eA==","bodyEncoding":"base64"})",
       "get",
       {},
       std::nullopt,
       {}},
      {"a form without a method is posted; the page's type makes way for libcurl's",
       R"({"url":"http://t.test/","multipart":[{"name":"a","value":"1"},{"name":"b","value":""}],
           "body":"ignored","headers":{"Content-Type":"text/plain","X-A":"1"}})",
       "POST",
       {"X-A: 1"},
       std::nullopt,
       {"a", "b"}},
      {"a form keeps the page's method",
       R"({"url":"http://t.test/","method":"put","multipart":[{"name":"a","value":"1"}]})",
       "put",
       {},
       std::nullopt,
       {"a"}},
      {"a null form is no form",
       R"({"url":"http://t.test/","multipart":null,"body":"x"})",
       "GET",
       {},
       "x",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BuiltOutbound built = build(c.Body, RelayKind::Proxy);
    ASSERT_EQ(built.Fault, BuildFault::None) << built.Reason;
    const OutboundRequest& r = built.Plan.Request;
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(lines(r.Headers), c.Headers);
    EXPECT_EQ(r.Body, c.Sent);
    std::vector<std::string> names;
    if (r.Form) {
      for (const auto& part : *r.Form) {
        names.push_back(part.Name);
      }
    }
    EXPECT_EQ(names, c.FormNames);
  }
}

TEST(ProxyOutbound, BadBodiesAreFaultsOfTheProxyAlone) {
  const struct {
    const char* Body;
    const char* Reason;
  } cases[] = {
      {R"({"url":"http://t.test/","body":"Zm9vY","bodyEncoding":"base64"})",
       R"(bodyEncoding "base64": body is not valid base64 (length 5 is not a multiple of 4))"},
      {R"({"url":"http://t.test/","multipart":[{"value":"x"}]})",
       R"(multipart[0]: a part needs a "name")"},
      {R"({"url":"http://t.test/","method":"OPTIONS","multipart":[]})",
       "multipart: a OPTIONS request sends no body (use POST, PUT or PATCH, or no method for "
       "POST)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    BuiltOutbound built = build(c.Body, RelayKind::Proxy);
    EXPECT_EQ(built.Fault, BuildFault::BadBody);
    EXPECT_EQ(built.Reason, c.Reason);
    // The event stream sends no body: its members are not read, and the method stays GET.
    built = build(c.Body, RelayKind::SSE);
    EXPECT_EQ(built.Fault, BuildFault::None) << built.Reason;
    EXPECT_FALSE(built.Plan.Request.Body || built.Plan.Request.Form);
  }
  BuiltOutbound stream =
      build(R"({"url":"http://t.test/","multipart":[{"name":"a","value":"1"}]})", RelayKind::SSE);
  EXPECT_EQ(stream.Plan.Request.Method, "GET");
  // The body is checked before the TLS material.
  BuiltOutbound both =
      build(R"({"url":"http://t.test/","multipart":[{"value":"x"}],"tls":{"caOnly":true}})",
            RelayKind::Proxy);
  EXPECT_EQ(both.Fault, BuildFault::BadBody);
}

TEST(Outbound, IncludeAsksForConnectionFactsOnTheHTTPRelays) {
  struct Case {
    const char* Include;  // the "include" member's JSON
    bool Connection;
    const char* Reason;  // the BadInclude reason; "" when the list reads
  };
  const Case cases[] = {
      {"null", false, ""},
      {"[]", false, ""},
      {R"(["connection"])", true, ""},
      {R"(["connection","connection"])", true, ""},
      {R"("connection")", false, R"(include must be an array of names, e.g. ["connection"])"},
      {R"({"connection":true})", false,
       R"(include must be an array of names, e.g. ["connection"])"},
      {"true", false, R"(include must be an array of names, e.g. ["connection"])"},
      {"[1]", false, "include[0] must be a string"},
      {R"(["connection",null])", false, "include[1] must be a string"},
      {R"(["connection",["connection"]])", false, "include[1] must be a string"},
      {R"(["Connection"])", false,
       R"(include[0]: unknown name "Connection" (known: "connection"))"},
      {R"(["connection","tls"])", false, R"(include[1]: unknown name "tls" (known: "connection"))"},
      {R"([""])", false, R"(include[0]: unknown name "" (known: "connection"))"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"url":"http://t.test/","include":)") + c.Include + "}";
    SCOPED_TRACE(body);
    for (RelayKind kind : {RelayKind::Proxy, RelayKind::Stream}) {
      BuiltOutbound built = build(body.c_str(), kind);
      EXPECT_EQ(built.Fault, *c.Reason ? BuildFault::BadInclude : BuildFault::None);
      EXPECT_EQ(built.Reason, c.Reason);
      EXPECT_EQ(built.Plan.Options.ConnectionFacts, c.Connection);
    }
    // The event stream reports no connection: it does not read the list.
    BuiltOutbound sse = build(body.c_str(), RelayKind::SSE);
    EXPECT_EQ(sse.Fault, BuildFault::None);
    EXPECT_FALSE(sse.Plan.Options.ConnectionFacts);
  }
  EXPECT_FALSE(build(R"({"url":"http://t.test/"})", RelayKind::Proxy).Plan.Options.ConnectionFacts);
}

}  // namespace
}  // namespace engine
