#include "relay/connection_facts.hpp"

#include "relay/envelope.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

using std::chrono::milliseconds;

const TimePoint t0 = TimePoint::now();

TimePoint at(int ms) {
  return t0.plus(milliseconds(ms));
}

/// The phases in the order of the JSON text, for comparing.
std::array<std::int64_t, 6> phases(const TimingBreakdown& t) {
  return {t.DNS, t.TCP, t.TLS, t.TTFB, t.Download, t.Total};
}

/// A hop started at `startMs`: lookup done 5 ms in, connect 12 ms, TLS 30 ms, when they happened.
HopTiming hop(int startMs, bool fresh, bool lookup, bool tls, int firstByteMs) {
  HopTiming h;
  h.Start = at(startMs);
  h.NewConnection = fresh;
  h.NameLookup = lookup;
  h.TLS = tls;
  h.LookupDone = milliseconds(5);
  h.ConnectDone = milliseconds(12);
  h.TLSDone = milliseconds(30);
  h.FirstByte = at(firstByteMs);
  return h;
}

TEST(ConnectionReport, EachHopTimedFromItsOwnStart) {
  ConnectionTrace trace;
  // A redirect on a new TLS connection to a named host, read from 51 to 60 ms; then a second
  // one on a new plain connection to an address; then the final answer on a pooled connection,
  // its body read by the relay from 95 to 120 ms.
  trace.Hops.push_back(
      {"https://u:secret@a.test/one", 302, hop(0, true, true, true, 50), at(51), at(60)});
  trace.Hops.push_back(
      {"http://10.0.0.1/two", 307, hop(61, true, false, false, 80), at(81), at(81)});
  trace.Hops.push_back(
      {"http://10.0.0.1/three", 200, hop(82, false, true, true, 90), at(91), at(91)});
  ConnectionReport report = connectionReport(trace, at(95), at(120));
  ASSERT_EQ(report.Hops.size(), 3u);
  struct Expected {
    const char* URL;
    int Status;
    std::array<std::int64_t, 6> Timing;
  };
  const Expected expected[] = {
      {"https://u:***@a.test/one", 302, {5, 7, 18, 50, 9, 60}},
      {"http://10.0.0.1/two", 307, {0, 7, 0, 19, 0, 20}},
      {"http://10.0.0.1/three", 200, {0, 0, 0, 8, 25, 38}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.Hops[i].URL, expected[i].URL);
    EXPECT_EQ(report.Hops[i].Status, expected[i].Status);
    EXPECT_EQ(phases(report.Hops[i].Timing), expected[i].Timing) << expected[i].URL;
  }
}

ConnectionReport tlsReport() {
  ConnectionReport report;
  ConnectionFacts& c = report.Connection;
  c.HTTPVersion = "2";
  c.ALPN = "h2";
  TLSFacts tls;
  tls.Version = "TLSv1.3";
  tls.Cipher = "TLS_AES_128_GCM_SHA256";
  tls.VerifyError = "certificate has expired";
  tls.Certificates.push_back({"CN=a.test",
                              "CN=CA",
                              "2020-01-01T00:00:00Z",
                              "2021-01-01T00:00:00Z",
                              {"a.test"},
                              {"::1"},
                              "AB:CD"});
  c.TLS = tls;
  c.RemoteAddress = "::1";
  c.RemotePort = 8443;
  c.LocalAddress = "::1";
  c.LocalPort = 50000;
  c.Reused = true;
  report.Hops.push_back({"https://a.test/", 200, {1, 2, 3, 4, 5, 6}});
  return report;
}

TEST(ConnectionReport, JSONMembersInOrder) {
  ConnectionReport plain;
  plain.Connection.HTTPVersion = "1.1";
  plain.Connection.RemoteAddress = "127.0.0.1";
  plain.Connection.RemotePort = 80;
  plain.Connection.LocalAddress = "127.0.0.1";
  plain.Connection.LocalPort = 40000;
  const struct {
    ConnectionReport Report;
    const char* JSON;
  } cases[] = {
      {plain, R"({"httpVersion":"1.1","alpn":null,"tls":null,"remoteAddress":"127.0.0.1",)"
              R"("remotePort":80,"localAddress":"127.0.0.1","localPort":40000,"reused":false,)"
              R"("hops":[]})"},
      {tlsReport(),
       R"({"httpVersion":"2","alpn":"h2","tls":{"version":"TLSv1.3",)"
       R"("cipher":"TLS_AES_128_GCM_SHA256","sessionResumed":false,"verified":false,)"
       R"("verifyError":"certificate has expired","certificates":[{"subject":"CN=a.test",)"
       R"("issuer":"CN=CA","notBefore":"2020-01-01T00:00:00Z","notAfter":"2021-01-01T00:00:00Z",)"
       R"("dnsNames":["a.test"],"ipAddresses":["::1"],"sha256":"AB:CD"}]},)"
       R"("remoteAddress":"::1","remotePort":8443,"localAddress":"::1","localPort":50000,)"
       R"("reused":true,"hops":[{"url":"https://a.test/","status":200,"timing":{"dns":1,)"
       R"("tcp":2,"tls":3,"ttfb":4,"download":5,"total":6}}]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    writeConnectionReport(w, c.Report);
    EXPECT_EQ(out, c.JSON);
  }
}

TEST(ConnectionReport, LastInTheEnvelopeSoNothingElseMoves) {
  ProxyResponse r;
  r.Status = 200;
  r.StatusText = "OK";
  r.Body = "hi";
  r.BodyEncoding = "utf8";
  r.Cookies.emplace();
  r.RedirectChain.push_back({302, "http://a.test/"});
  r.RequestID = "req-1-1";
  for (EnvelopeForm form : {EnvelopeForm::Whole, EnvelopeForm::HeadOnly}) {
    const std::string without = encodeEnvelope(r, form);
    ProxyResponse with = r;
    with.Connection = std::make_shared<const ConnectionReport>(tlsReport());
    std::string member;
    json::Writer w(member);
    writeConnectionReport(w, *with.Connection);
    const std::size_t close = without.rfind('}');
    EXPECT_EQ(encodeEnvelope(with, form),
              without.substr(0, close) + ",\"connection\":" + member + without.substr(close));
  }
}

}  // namespace
}  // namespace engine
