#include "relay/proxy_request.hpp"

#include "json/value.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(DecodeProxyRequest, ReadsEveryMember) {
  const auto r = decodeProxyRequest(R"({
      "method": "patch",
      "url": "https://example.test/a?b=c",
      "headers": {"X-One": "1", "accept": "text/html"},
      "body": {"b": [1, 2.5, "x"], "a": null},
      "auth": {"type": "apikey",
               "bearer": {"token": "t"},
               "basic": {"username": "u", "password": "p"},
               "apiKey": {"key": "k", "value": "v", "addTo": "query"}},
      "settings": {"followRedirects": true, "verifySsl": true, "timeoutMs": 1500,
                   "encodeUrl": true}})",
                                    false);
  ASSERT_TRUE(r.ok()) << r.Error;
  EXPECT_EQ(r->Method, "patch");
  EXPECT_EQ(r->URL, "https://example.test/a?b=c");
  EXPECT_EQ(r->Headers,
            (std::map<std::string, std::string>{{"X-One", "1"}, {"accept", "text/html"}}));
  ASSERT_TRUE(r->Body.has_value());
  EXPECT_EQ(json::encodeCompact(*r->Body), R"({"a":null,"b":[1,2.5,"x"]})");
  ASSERT_TRUE(r->Auth.has_value());
  EXPECT_EQ(r->Auth->Type, "apikey");
  EXPECT_EQ(r->Auth->Bearer.Token, "t");
  EXPECT_EQ(r->Auth->Basic.Username, "u");
  EXPECT_EQ(r->Auth->Basic.Password, "p");
  EXPECT_EQ(r->Auth->ApiKey.Key, "k");
  EXPECT_EQ(r->Auth->ApiKey.Value, "v");
  EXPECT_EQ(r->Auth->ApiKey.AddTo, "query");
  ASSERT_TRUE(r->Settings.has_value());
  EXPECT_TRUE(r->Settings->FollowRedirects);
  EXPECT_TRUE(r->Settings->VerifySSL);
  EXPECT_EQ(r->Settings->TimeoutMs, 1500);
  EXPECT_TRUE(r->Settings->EncodeURL);
}

TEST(DecodeProxyRequest, EmptyAndAbsentMembers) {
  const auto none = decodeProxyRequest("null", false);
  ASSERT_TRUE(none.ok()) << none.Error;
  EXPECT_TRUE(none->Method.empty());
  EXPECT_TRUE(none->URL.empty());
  EXPECT_FALSE(none->Headers || none->Body || none->Auth || none->Settings);

  const auto nulls =
      decodeProxyRequest(R"({"headers":null,"body":null,"auth":null,"settings":null})", false);
  ASSERT_TRUE(nulls.ok()) << nulls.Error;
  EXPECT_FALSE(nulls->Headers || nulls->Body || nulls->Auth || nulls->Settings);

  const auto empty = decodeProxyRequest(R"({"settings":{},"auth":{},"headers":{}})", false);
  ASSERT_TRUE(empty.ok()) << empty.Error;
  ASSERT_TRUE(empty->Settings.has_value());
  EXPECT_FALSE(empty->Settings->FollowRedirects);
  EXPECT_FALSE(empty->Settings->VerifySSL);
  EXPECT_EQ(empty->Settings->TimeoutMs, 0);
  ASSERT_TRUE(empty->Auth.has_value());
  EXPECT_TRUE(empty->Auth->Basic.Username.empty());
  EXPECT_EQ(empty->Headers, (std::map<std::string, std::string>{}));
}

TEST(DecodeProxyRequest, FollowsTheInputRules) {
  // Capitals and mixed case, trailing data, duplicates merged, null header value.
  const auto r = decodeProxyRequest(
      R"({"URL":"http://a.test","Method":"GET","APIKEY":1,"AUTH":{"TYPE":"basic","Basic":{"USERNAME":"u"}},)"
      R"("settings":{"followRedirects":true},"settings":{"timeoutMs":5},)"
      R"("headers":{"a":null,"b":"1"},"extra":[1,{"x":2}]} {"url":"second"} trailing junk)",
      false);
  ASSERT_TRUE(r.ok()) << r.Error;
  EXPECT_EQ(r->URL, "http://a.test");
  EXPECT_EQ(r->Method, "GET");
  ASSERT_TRUE(r->Auth.has_value());
  EXPECT_EQ(r->Auth->Type, "basic");
  EXPECT_EQ(r->Auth->Basic.Username, "u");
  ASSERT_TRUE(r->Settings.has_value());
  EXPECT_TRUE(r->Settings->FollowRedirects);  // a duplicated block merges
  EXPECT_EQ(r->Settings->TimeoutMs, 5);
  EXPECT_EQ(r->Headers, (std::map<std::string, std::string>{{"a", ""}, {"b", "1"}}));
}

TEST(DecodeProxyRequest, ProxyTellsAbsentFromEmpty) {
  const struct {
    std::string Body;
    std::optional<std::string> Proxy;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"proxy":null})", std::nullopt},
      {R"({"proxy":"http://p.test:1","proxy":null})", std::nullopt},
      {R"({"proxy":""})", ""},
      {R"({"proxy":null,"proxy":""})", ""},
      {R"({"PROXY":"socks5h://u:p@h:1"})", "socks5h://u:p@h:1"},
  };
  for (const auto& c : cases) {
    const auto r = decodeProxyRequest(c.Body, false);
    ASSERT_TRUE(r.ok()) << c.Body << ": " << r.Error;
    EXPECT_EQ(r->Proxy, c.Proxy) << c.Body;
  }
}

TEST(DecodeProxyRequest, BodyKeepsItsKind) {
  const struct {
    std::string Body;
    json::Value::Kind Kind;
    std::string Encoded;
  } cases[] = {
      {R"("text")", json::Value::Kind::String, R"("text")"},
      {"false", json::Value::Kind::Bool, "false"},
      {"1.0", json::Value::Kind::Number, "1"},
      {"9007199254740993", json::Value::Kind::Number, "9007199254740992"},
      {"[1e2,{}]", json::Value::Kind::Array, "[100,{}]"},
      {R"({"z":"<&>","a":1,"a":2})", json::Value::Kind::Object,
       R"({"a":2,"z":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    const auto r = decodeProxyRequest(R"({"body":)" + c.Body + "}", false);
    ASSERT_TRUE(r.ok()) << c.Body << ": " << r.Error;
    ASSERT_TRUE(r->Body.has_value()) << c.Body;
    EXPECT_EQ(r->Body->kind(), c.Kind) << c.Body;
    EXPECT_EQ(json::encodeCompact(*r->Body), c.Encoded) << c.Body;
  }
}

TEST(DecodeProxyRequest, Faults) {
  const struct {
    std::string Body;
    std::string Error;
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"url":"x")", "unexpected EOF"},
      {"{url:1}", "invalid character 'u' looking for beginning of object key string"},
      {"[]", "json: cannot unmarshal array into value of type ProxyRequest"},
      {R"("text")", "json: cannot unmarshal string into value of type ProxyRequest"},
      {"42", "json: cannot unmarshal number into value of type ProxyRequest"},
      {R"({"settings":{"timeoutMs":1500.5}})",
       "json: cannot unmarshal number 1500.5 into field ProxyRequest.settings.timeoutMs of type "
       "int64"},
      {R"({"settings":{"timeoutMs":"1500"}})",
       "json: cannot unmarshal string into field ProxyRequest.settings.timeoutMs of type int64"},
      {R"({"settings":{"verifySsl":"true"}})",
       "json: cannot unmarshal string into field ProxyRequest.settings.verifySsl of type bool"},
      {R"({"headers":{"X-Num":1}})",
       "json: cannot unmarshal number into field ProxyRequest.headers of type string"},
      {R"({"url":null,"method":7})",
       "json: cannot unmarshal number into field ProxyRequest.method of type string"},
      {R"({"auth":"bearer"})",
       "json: cannot unmarshal string into field ProxyRequest.auth of type AuthConfig"},
      {R"({"auth":{"bearer":{"token":true}}})",
       "json: cannot unmarshal bool into field ProxyRequest.auth.bearer.token of type string"},
      {R"({"proxy":1080})",
       "json: cannot unmarshal number into field ProxyRequest.proxy of type string"},
      {R"({"proxy":{"url":"http://p.test"}})",
       "json: cannot unmarshal object into field ProxyRequest.proxy of type string"},
      {R"({"body":{"n":1e400}})",
       "json: cannot unmarshal number 1e400 into field ProxyRequest.body of type double"},
  };
  for (const auto& c : cases) {
    const auto r = decodeProxyRequest(c.Body, false);
    EXPECT_FALSE(r.ok()) << c.Body;
    EXPECT_EQ(r.Error, c.Error) << c.Body;
  }
}

TEST(DecodeProxyRequest, BodyCutAtTheLimit) {
  // `Data` is what the limit let through of a longer body (truncatedAtLimit = true).
  const struct {
    std::string Data;
    std::string Error;  // empty: decodes
  } cases[] = {
      {R"({"url":"x"})", ""},  // the value ends within the limit
      {R"({"url":"x"} )", ""},
      {R"({"url":"x")", "http: request body too large"},
      {R"({"url":"x)", "http: request body too large"},
      {"null", "http: request body too large"},  // a top-level literal at the cut could go on
      {"12", "http: request body too large"},
      {"", "http: request body too large"},
      {"   ", "http: request body too large"},
      {R"({"url":x)", "invalid character 'x' looking for beginning of value"},
      {"[1]", "json: cannot unmarshal array into value of type ProxyRequest"},
  };
  for (const auto& c : cases) {
    const auto r = decodeProxyRequest(c.Data, true);
    EXPECT_EQ(r.Error, c.Error) << c.Data;
  }
  // The same bytes as a whole body: a body exactly as long as the limit decodes.
  EXPECT_TRUE(decodeProxyRequest("null", false).ok());
  EXPECT_EQ(decodeProxyRequest(R"({"url":"x")", false).Error, "unexpected EOF");
}

}  // namespace
}  // namespace engine
