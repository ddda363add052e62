#include "relay/proxy_envelope.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace engine {
namespace {

ExchangeHead answer(int status, HeaderList headers) {
  ExchangeHead head;
  head.Status = status;
  head.Headers = std::move(headers);
  return head;
}

TEST(ProxyEnvelope, MembersFromTheAnswersHead) {
  struct Case {
    int Status;
    HeaderList Headers;
    const char* StatusText;
    const char* ContentType;
    const char* Encoding;
  };
  const Case cases[] = {
      {200,
       {{"Content-Type", "application/json; charset=utf-8"}},
       "OK",
       "application/json; charset=utf-8",
       "utf8"},
      {404, {{"Content-Type", "text/html"}}, "Not Found", "text/html", "utf8"},
      {200, {{"Content-Type", "image/png"}}, "OK", "image/png", "base64"},
      {204, {}, "No Content", "", "base64"},
      {299, {{"Content-Type", "application/vnd.api+json"}}, "", "application/vnd.api+json", "utf8"},
      {500,
       {{"Content-Type", "application/octet-stream"}},
       "Internal Server Error",
       "application/octet-stream",
       "base64"},
      // A body still in a content coding (the engine inflates only gzip it asked for itself) is
      // not text, whatever its type says.
      {200,
       {{"Content-Type", "text/plain"}, {"Content-Encoding", "deflate"}},
       "OK",
       "text/plain",
       "base64"},
      {200,
       {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
       "OK",
       "application/json",
       "base64"},
      {200, {{"Content-Type", "text/css"}, {"Content-Encoding", "br"}}, "OK", "text/css", "base64"},
      {200,
       {{"Content-Type", "text/html"}, {"Content-Encoding", "identity"}},
       "OK",
       "text/html",
       "utf8"},
      {200, {{"Content-Type", "text/html"}, {"Content-Encoding", ""}}, "OK", "text/html", "utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    SCOPED_TRACE(c.ContentType);
    ProxyResponse r = envelopeHead(answer(c.Status, c.Headers));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.StatusText, c.StatusText);
    EXPECT_EQ(r.ContentType, c.ContentType);
    EXPECT_EQ(r.BodyEncoding, c.Encoding);
  }
  ProxyResponse r = envelopeHead(answer(200, {{"X-A", "1"}, {"X-A", "2"}, {"Date", "d"}}));
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"Date", "d"}, {"X-A", "1, 2"}}));
}

TEST(ProxyEnvelope, AnnouncedLengthIsOnlyAPlainNumber) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"0", 0},  {"1234", 1234}, {"", 0},   {"12a", 0},
      {"-1", 0}, {" 5", 0},      {"5 ", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(announcedLength({{"Content-Length", text}}), want);
  }
  EXPECT_EQ(announcedLength({}), 0u);
}

TEST(ProxyEnvelope, MembersAfterTheBody) {
  ExchangeHead head = answer(200, {{"Set-Cookie", "a=1; Path=/"}});
  head.Hops = {{301, "http://a.test/2"}, {302, "http://a.test/3"}};
  ProxyResponse r = envelopeHead(head);
  RelayOutcome outcome;
  outcome.BodySize = 42;
  outcome.Timing.Total = 17;
  outcome.Timing.TTFB = 5;
  outcome.Start.Wall =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'123'456));
  outcome.RequestID = "req-1";
  completeEnvelope(r, head, outcome);
  EXPECT_EQ(r.SizeBytes, 42);
  EXPECT_EQ(r.TimeMs, 17);
  EXPECT_EQ(r.Timing.TTFB, 5);
  EXPECT_EQ(r.Timestamp, 1'700'000'123);
  EXPECT_EQ(r.RequestID, "req-1");
  ASSERT_EQ(r.RedirectChain.size(), 2u);
  EXPECT_EQ(r.RedirectChain[1].Location, "http://a.test/3");
  ASSERT_TRUE(r.Cookies.has_value());
  ASSERT_EQ(r.Cookies->size(), 1u);
  EXPECT_EQ((*r.Cookies)[0].Name, "a");

  ExchangeHead plain = answer(200, {});
  ProxyResponse noCookies = envelopeHead(plain);
  completeEnvelope(noCookies, plain, {});
  EXPECT_FALSE(noCookies.Cookies.has_value());  // written as null, not []
  EXPECT_TRUE(noCookies.RedirectChain.empty());
}

}  // namespace
}  // namespace engine
