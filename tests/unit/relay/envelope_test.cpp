#include "relay/envelope.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ProxyResponse, StartsWithOnlyTheEnginePreset) {
  const ProxyResponse r;
  EXPECT_EQ(r.Engine, "Torvex Go Proxy Engine v2.0");
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Cookies.has_value());
  EXPECT_TRUE(r.RedirectChain.empty());
}

TEST(EncodeEnvelope, SuccessWithoutCookiesRedirectsOrError) {
  ProxyResponse r;
  r.Status = 200;
  r.StatusText = "OK";
  r.Headers = {{"X-B", "1, 2"}, {"Content-Type", "application/json"}};
  r.Body = "{\"a\":\"<b>&\"}\n";
  r.BodyEncoding = "utf8";
  r.SizeBytes = 14;
  r.TimeMs = 42;
  r.ContentType = "application/json";
  r.Timing = {1, 2, 3, 4, 5, 42};
  r.Timestamp = 1700000000123;
  r.RequestID = "req-7-12";
  const std::string want =
      R"({"status":200,"statusText":"OK","headers":{"Content-Type":"application/json","X-B":"1, 2"},)"
      R"("body":"{\"a\":\"\u003cb\u003e\u0026\"}\n","bodyEncoding":"utf8","sizeBytes":14,"timeMs":42,)"
      R"("contentType":"application/json","timing":{"dns":1,"tcp":2,"tls":3,"ttfb":4,"download":5,)"
      R"("total":42},"cookies":null,"timestamp":1700000000123,"engine":"Torvex Go Proxy Engine v2.0",)"
      R"("requestId":"req-7-12"})"
      "\n";
  EXPECT_EQ(encodeEnvelope(r), want);
}

TEST(EncodeEnvelope, Base64BodyCookiesAndRedirects) {
  ProxyResponse r;
  r.Status = 201;
  r.StatusText = "Created";
  r.Body = std::string("\x89PNG\r\n\x1a\n\x00", 9);
  r.BodyEncoding = "base64";
  r.SizeBytes = 9;
  r.TimeMs = 7;
  r.ContentType = "image/png";
  r.Timing.Total = 7;
  ResponseCookie full;
  full.Name = "sid";
  full.Value = "a b";
  full.Domain = ".example.com";
  full.Path = "/";
  full.Expires = "Wed, 21 Oct 2026 07:28:00 UTC";
  full.HttpOnly = true;
  full.Secure = true;
  full.SameSite = "Lax";
  ResponseCookie bare;
  bare.Name = "x";
  r.Cookies = std::vector<ResponseCookie>{full, bare};
  r.RedirectChain = {{302, "http://127.0.0.1:1/b"}, {301, "https://e.com/c?d=<1>"}};
  r.Timestamp = 5;
  r.RequestID = "req-0-1";
  const std::string want =
      R"({"status":201,"statusText":"Created","headers":{},"body":"iVBORw0KGgoA","bodyEncoding":"base64",)"
      R"("sizeBytes":9,"timeMs":7,"contentType":"image/png","timing":{"dns":0,"tcp":0,"tls":0,"ttfb":0,)"
      R"("download":0,"total":7},"cookies":[{"name":"sid","value":"a b","domain":".example.com","path":"/",)"
      R"("expires":"Wed, 21 Oct 2026 07:28:00 UTC","httpOnly":true,"secure":true,"sameSite":"Lax"},)"
      R"({"name":"x","value":""}],"redirectChain":[{"status":302,"location":"http://127.0.0.1:1/b"},)"
      R"({"status":301,"location":"https://e.com/c?d=\u003c1\u003e"}],"timestamp":5,)"
      R"("engine":"Torvex Go Proxy Engine v2.0","requestId":"req-0-1"})"
      "\n";
  EXPECT_EQ(encodeEnvelope(r), want);
}

TEST(EncodeEnvelope, TextBodyWithInvalidUtf8AndEmptyBase64) {
  ProxyResponse r;
  r.Body = "ok\xff\xC3\xA9";
  r.BodyEncoding = "utf8";
  EXPECT_NE(encodeEnvelope(r).find(R"("body":"ok\ufffd)"
                                   "\xC3\xA9"
                                   R"(",)"),
            std::string::npos);
  r.Body.clear();
  r.BodyEncoding = "base64";
  EXPECT_NE(encodeEnvelope(r).find(R"("body":"","bodyEncoding":"base64",)"), std::string::npos);
}

// The encoder that builds a base64 envelope piece by piece gives the text of encodeEnvelope(),
// however the body is cut: empty pieces, pieces shorter than a 3-byte group, every remainder.
TEST(EnvelopeEncoder, MatchesEncodeEnvelopeForEveryCut) {
  ProxyResponse r;
  r.Status = 200;
  r.StatusText = "OK";
  r.Headers = {{"Content-Type", "application/octet-stream"}};
  r.BodyEncoding = "base64";
  r.ContentType = "application/octet-stream";
  r.Cookies = std::vector<ResponseCookie>{};
  r.RedirectChain = {{301, "http://127.0.0.1:1/b"}};
  r.Timestamp = 5;
  r.RequestID = "req-0-1";
  std::string body;
  for (int i = 0; i < 40; ++i) {
    body.push_back(static_cast<char>(i * 37 + 11));
  }
  const struct {
    std::size_t BodyBytes;
    std::vector<std::size_t> Pieces;  // sizes; the last piece takes the rest
  } cases[] = {
      {0, {}},           {1, {}},   {2, {1}},        {3, {1, 1}},       {4, {0, 2, 0}},
      {7, {1, 1, 1, 1}}, {10, {5}}, {11, {2, 2, 2}}, {40, {13, 0, 14}}, {40, {3, 3, 3}},
  };
  for (const auto& c : cases) {
    r.Body = body.substr(0, c.BodyBytes);
    r.SizeBytes = static_cast<std::int64_t>(c.BodyBytes);
    EnvelopeEncoder encoder;
    encoder.begin(r, c.BodyBytes);
    std::string_view rest = r.Body;
    for (std::size_t size : c.Pieces) {
      std::size_t take = std::min(size, rest.size());
      encoder.add(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    encoder.add(rest);
    EXPECT_EQ(encoder.finish(r), encodeEnvelope(r)) << c.BodyBytes << " bytes";
  }
}

// A text envelope built piece by piece gives the text of encodeEnvelope() for every cut of a body
// holding escapes and UTF-8 sequences of every length, valid and broken; bodyTextSize() counts
// the escaped text without quotes.
TEST(EnvelopeEncoder, TextMatchesEncodeEnvelopeForEveryCut) {
  ProxyResponse r;
  r.Status = 200;
  r.StatusText = "OK";
  r.BodyEncoding = "utf8";
  r.ContentType = "text/plain";
  r.RequestID = "req-0-2";
  const std::string body =
      "a\x01<\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\xC3\xE2\x82\xF0\x9F\xFF\n";
  r.Body = body;
  const std::string whole = encodeEnvelope(r);
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = first; second <= body.size(); ++second) {
      EnvelopeEncoder encoder;
      encoder.begin(r, 0);
      encoder.add(std::string_view(body).substr(0, first));
      encoder.add(std::string_view(body).substr(first, second - first));
      encoder.add(std::string_view(body).substr(second));
      encoder.closeBody();
      std::string escaped;
      json::appendString(escaped, body);
      EXPECT_EQ(encoder.bodyTextSize(), escaped.size() - 2);
      EXPECT_EQ(encoder.finish(r), whole) << first << "/" << second;
    }
  }
}

TEST(MakeErrorEnvelope, FillsTheErrorShape) {
  const auto start =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  const auto startMono = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  ProxyResponse r = makeErrorEnvelope("req-5-9", "Request failed: <timeout>", start, startMono);
  EXPECT_GE(r.TimeMs, 1500);
  EXPECT_LT(r.TimeMs, 1500 + 60000);
  EXPECT_EQ(r.Timing.Total, r.TimeMs);
  // Pin the elapsed time so the whole text can be compared.
  r.TimeMs = 1500;
  r.Timing.Total = 1500;
  const std::string want =
      R"({"status":0,"statusText":"Network Error","headers":{},"body":"Request failed: \u003ctimeout\u003e",)"
      R"("bodyEncoding":"utf8","sizeBytes":25,"timeMs":1500,"contentType":"text/plain",)"
      R"("timing":{"dns":0,"tcp":0,"tls":0,"ttfb":0,"download":0,"total":1500},"cookies":[],)"
      R"("timestamp":1700000000999,"engine":"Torvex Go Proxy Engine v2.0","requestId":"req-5-9",)"
      R"("error":"Request failed: \u003ctimeout\u003e"})"
      "\n";
  EXPECT_EQ(encodeEnvelope(r), want);
}

// The head form of an envelope: the whole form without "body", "bodyEncoding" and "sizeBytes"
// and without the newline, every other member in its place; a body of any size leaves no trace.
TEST(EncodeEnvelope, HeadOnlyFormLeavesOutWhatDescribesTheBody) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(5));
  ProxyResponse error =
      makeErrorEnvelope("req-5-9", "Request failed: x", start, std::chrono::steady_clock::now());
  error.TimeMs = 3;
  error.Timing.Total = 3;
  EXPECT_EQ(encodeEnvelope(error, EnvelopeForm::HeadOnly),
            R"({"status":0,"statusText":"Network Error","headers":{},"timeMs":3,)"
            R"("contentType":"text/plain","timing":{"dns":0,"tcp":0,"tls":0,"ttfb":0,)"
            R"("download":0,"total":3},"cookies":[],"timestamp":5,)"
            R"("engine":"Torvex Go Proxy Engine v2.0","requestId":"req-5-9",)"
            R"("error":"Request failed: x"})");

  ProxyResponse success;
  success.Status = 206;
  success.StatusText = "Partial Content";
  success.Headers = {{"Content-Type", "image/png"}, {"X-A", "\xC3\xA9"}};
  success.Body = std::string(100000, '\x89');
  success.BodyEncoding = "base64";
  success.SizeBytes = 100000;
  success.ContentType = "image/png";
  success.Cookies = std::vector<ResponseCookie>{ResponseCookie{}};
  success.RedirectChain = {{307, "http://a.test/b"}};
  success.RequestID = "req-1-2";
  const std::string whole = encodeEnvelope(success);
  std::string want = whole;
  want.erase(want.find(R"("body":")"), whole.find(R"("timeMs")") - whole.find(R"("body":")"));
  want.pop_back();
  EXPECT_EQ(encodeEnvelope(success, EnvelopeForm::HeadOnly), want);
  EXPECT_EQ(want.find("body"), std::string::npos);
  EXPECT_EQ(want.find("sizeBytes"), std::string::npos);
  EXPECT_NE(want.find(R"("redirectChain":[{"status":307,)"), std::string::npos);
}

TEST(MakeErrorEnvelope, CountsBytesNotCharacters) {
  const auto now = std::chrono::system_clock::now();
  const ProxyResponse r =
      makeErrorEnvelope("req-1-1", "caf\xC3\xA9", now, std::chrono::steady_clock::now());
  EXPECT_EQ(r.SizeBytes, 5);
  EXPECT_EQ(r.Body, r.Error);
}

}  // namespace
}  // namespace engine
