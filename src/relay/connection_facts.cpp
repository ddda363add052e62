/*
 * Turns the trace of an exchange into the report the page receives, and writes that report as
 * JSON. connectionReport copies the final connection's facts and works out the phases of each hop
 * through hopBreakdown; writeConnectionReport then walks the finished report with one small writer
 * per nested record. The writing half does no arithmetic and hides nothing, so passwords must be
 * gone from the URLs before it runs.
 */
#include "relay/connection_facts.hpp"

#include "http/target_url.hpp"

namespace engine {

namespace {

void writeTexts(json::Writer& w, const std::vector<std::string>& texts) {
  w.beginArray();
  for (const auto& text : texts) {
    w.string(text);
  }
  w.endArray();
}

void writeOptionalText(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    // Null keeps "absent" apart from an empty text, and the key written before it still gets its
    // value.
    w.null();
  }
}

void writeCertificate(json::Writer& w, const CertificateFacts& c) {
  w.beginObject();
  w.key("subject");
  w.string(c.Subject);
  w.key("issuer");
  w.string(c.Issuer);
  w.key("notBefore");
  w.string(c.NotBefore);
  w.key("notAfter");
  w.string(c.NotAfter);
  w.key("dnsNames");
  writeTexts(w, c.DNSNames);
  w.key("ipAddresses");
  writeTexts(w, c.IPAddresses);
  w.key("sha256");
  w.string(c.SHA256);
  w.endObject();
}

void writeTLS(json::Writer& w, const TLSFacts& tls) {
  w.beginObject();
  w.key("version");
  w.string(tls.Version);
  w.key("cipher");
  w.string(tls.Cipher);
  w.key("sessionResumed");
  w.boolean(tls.SessionResumed);
  w.key("verified");
  w.boolean(tls.Verified);
  w.key("verifyError");
  writeOptionalText(w, tls.VerifyError);
  w.key("certificates");
  w.beginArray();
  for (const auto& certificate : tls.Certificates) {
    writeCertificate(w, certificate);
  }
  w.endArray();
  w.endObject();
}

}  // namespace

TimingBreakdown hopBreakdown(const HopTiming& hop, const TimePoint& bodyStart,
                             const TimePoint& end) {
  TimingStamps stamps;
  applyHopTiming(stamps, hop);
  // The hop's start fills both start arguments, so time spent on earlier hops does not count in
  // this one.
  return timingBreakdown(stamps, hop.Start, hop.Start, bodyStart, end);
}

ConnectionReport connectionReport(const ConnectionTrace& trace, const TimePoint& bodyStart,
                                  const TimePoint& bodyEnd) {
  ConnectionReport report;
  // Without a final connection the report keeps the defaults: empty texts, ports 0, no TLS.
  if (trace.Final) {
    report.Connection = *trace.Final;
  }
  report.Hops.reserve(trace.Hops.size());
  for (std::size_t i = 0; i < trace.Hops.size(); ++i) {
    const HopTrace& hop = trace.Hops[i];
    const bool last = i + 1 == trace.Hops.size();
    // With three hops, 0 and 1 are redirects and use their own head and end times; hop 2 carried
    // the body, so its download phase runs from `bodyStart` to `bodyEnd`. A single hop counts as
    // the last.
    report.Hops.push_back({redactPassword(hop.URL), hop.Status,
                           last ? hopBreakdown(hop.Timing, bodyStart, bodyEnd)
                                : hopBreakdown(hop.Timing, hop.HeadAt, hop.End)});
  }
  return report;
}

void writeConnectionReport(json::Writer& w, const ConnectionReport& report) {
  const ConnectionFacts& c = report.Connection;
  w.beginObject();
  w.key("httpVersion");
  w.string(c.HTTPVersion);
  w.key("alpn");
  writeOptionalText(w, c.ALPN);
  w.key("tls");
  if (c.TLS) {
    writeTLS(w, *c.TLS);
  } else {
    w.null();
  }
  w.key("remoteAddress");
  w.string(c.RemoteAddress);
  w.key("remotePort");
  w.integer(c.RemotePort);
  w.key("localAddress");
  w.string(c.LocalAddress);
  w.key("localPort");
  w.integer(c.LocalPort);
  w.key("reused");
  w.boolean(c.Reused);
  w.key("hops");
  w.beginArray();
  for (const auto& hop : report.Hops) {
    w.beginObject();
    w.key("url");
    w.string(hop.URL);
    w.key("status");
    w.integer(hop.Status);
    w.key("timing");
    writeTimingBreakdown(w, hop.Timing);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace engine
