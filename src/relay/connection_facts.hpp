#pragma once
// What the page can ask to learn about the connection that carried an answer ("include":
// ["connection"]): the HTTP version, the ALPN result, the TLS session and the peer's certificate
// chain, both ends' addresses, whether the pool reused the connection, and the timing of each
// hop. Plain records, their JSON form, and the arithmetic of the hops' timing. Pure: the facts
// are read from libcurl and OpenSSL by relay/connection_probe.
#include "json/writer.hpp"
#include "relay/envelope.hpp"
#include "relay/timing.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine {

/// One certificate the peer presented.
struct CertificateFacts {
  std::string Subject;    ///< RFC 2253 form, e.g. "CN=localhost,O=Example"
  std::string Issuer;     ///< the same form
  std::string NotBefore;  ///< ISO 8601 UTC, e.g. "2026-12-16T13:25:02Z"
  std::string NotAfter;
  std::vector<std::string> DNSNames;     ///< subject alternative names of type DNS
  std::vector<std::string> IPAddresses;  ///< of type IP, in their usual text form
  std::string SHA256;  ///< fingerprint of the DER form: upper-case hex pairs joined by ':'

  friend bool operator==(const CertificateFacts&, const CertificateFacts&) = default;
};

/// The TLS session of a connection.
struct TLSFacts {
  std::string Version;  ///< e.g. "TLSv1.3"
  std::string Cipher;   ///< OpenSSL's name, e.g. "TLS_AES_256_GCM_SHA384"
  bool SessionResumed = false;
  /// The engine checked the certificate (verification on). With verification off it is false,
  /// and VerifyError tells why a check would have failed (absent when it would have passed).
  bool Verified = false;
  std::optional<std::string> VerifyError;
  std::vector<CertificateFacts> Certificates;  ///< the chain as the peer sent it, its own first
};

/// The connection of one answer.
struct ConnectionFacts {
  std::string HTTPVersion;          ///< "1.0", "1.1", "2" or "3"
  std::optional<std::string> ALPN;  ///< the protocol agreed by ALPN; absent when none was
  std::optional<TLSFacts> TLS;      ///< absent for plain HTTP
  std::string RemoteAddress;        ///< the address connected to (a proxy's when one is used)
  std::int64_t RemotePort = 0;
  std::string LocalAddress;
  std::int64_t LocalPort = 0;
  bool Reused = false;  ///< the connection came from the pool
};

/// One request of an exchange as the exchange saw it: the first one and each redirect followed.
struct HopTrace {
  std::string URL;
  int Status = 0;
  HopTiming Timing;
  TimePoint HeadAt;  ///< the answer's head arrived
  TimePoint End;     ///< the answer was done with (for the final answer: set by the relay)
};

/// What an exchange gathers when the page asked for the connection facts.
struct ConnectionTrace {
  std::shared_ptr<const ConnectionFacts> Final;  ///< the final answer's connection
  std::vector<HopTrace> Hops;                    ///< in the order sent; the final answer's last
};

/// One hop as reported: its URL, its answer's status and its phases.
struct HopFacts {
  std::string URL;
  int Status = 0;
  TimingBreakdown Timing;
};

/// The envelope's "connection" member.
struct ConnectionReport {
  ConnectionFacts Connection;
  std::vector<HopFacts> Hops;
};

/// The phases of one hop, measured as "timing" measures the whole exchange but from the hop's own
/// start: dns, tcp and tls of a connection opened for it, ttfb from the hop's start to the first
/// byte of its answer, download from `bodyStart` to `end`, total from the hop's start to `end`.
TimingBreakdown hopBreakdown(const HopTiming& hop, const TimePoint& bodyStart,
                             const TimePoint& end);

/// The report of `trace`: the final answer's body was read from `bodyStart` to `bodyEnd`, each
/// redirect answer from its head to its End. URLs are shown with any password as "***".
ConnectionReport connectionReport(const ConnectionTrace& trace, const TimePoint& bodyStart,
                                  const TimePoint& bodyEnd);

/// Writes `report` as one JSON object (docs/protocol.md describes its members).
void writeConnectionReport(json::Writer& w, const ConnectionReport& report);

}  // namespace engine
