#pragma once
// The relay's answer record (`ProxyResponse`, the success and the error envelope) and its JSON
// text. Pure: building and encoding only; writing it to the page is the relay handler's business.
#include "engine/identity.hpp"
#include "json/writer.hpp"
#include "relay/cookies.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// Whole milliseconds spent in each phase of the exchange ("timing"), always all written.
struct TimingBreakdown {
  std::int64_t DNS = 0;
  std::int64_t TCP = 0;
  std::int64_t TLS = 0;
  std::int64_t TTFB = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
};

/// Writes `timing` as the JSON object of "timing": dns, tcp, tls, ttfb, download, total.
void writeTimingBreakdown(json::Writer& w, const TimingBreakdown& timing);

struct ConnectionReport;  // relay/connection_facts.hpp

/// One redirect followed: its status code and the absolute URL it led to.
struct RedirectHop {
  int Status = 0;
  std::string Location;
};

/// What the relay answers; members in the order of the JSON text.
struct ProxyResponse {
  int Status = 0;
  std::string StatusText;
  std::map<std::string, std::string> Headers;  ///< always written, {} when empty
  std::string Body;          ///< raw answer bytes; base64 is applied while encoding
  std::string BodyEncoding;  ///< "utf8" or "base64"
  std::int64_t SizeBytes = 0;
  std::int64_t TimeMs = 0;
  std::string ContentType;
  TimingBreakdown Timing;
  std::optional<std::vector<ResponseCookie>> Cookies;  ///< nullopt written as null, empty as []
  std::vector<RedirectHop> RedirectChain;              ///< left out when empty
  std::int64_t Timestamp = 0;                          ///< ms since the Unix epoch
  std::string Engine = std::string(engineName);
  std::string RequestID;
  std::string Error;  ///< left out when empty
  /// "connection": the facts the page asked for with "include"; left out when null
  std::shared_ptr<const ConnectionReport> Connection;
};

/// Which members of the envelope are written.
enum class EnvelopeForm {
  Whole,  ///< every member, then "\n": the /proxy answer
  /// without "body", "bodyEncoding" and "sizeBytes" and without the newline: the head of a
  /// streamed answer, whose body follows on its own
  HeadOnly,
};

/// The JSON text of `response` followed by one "\n". When BodyEncoding is "base64", "body" holds
/// the base64 text of Body, produced straight into the output; otherwise Body is written as a JSON
/// string (bytes that are not valid UTF-8 become U+FFFD). The HeadOnly form leaves out what
/// describes the body, and the newline.
std::string encodeEnvelope(const ProxyResponse& response, EnvelopeForm form = EnvelopeForm::Whole);

/// Builds an envelope while the answer arrives, so that the raw answer is never held whole, and
/// the work of encoding it is spread over the pieces as they come: begin() writes the text up to
/// the opening quote of "body" (from Status, StatusText, Headers and BodyEncoding), add() appends
/// the text of the next raw piece (base64, or for "utf8" the escaped JSON string text),
/// closeBody() ends the body's text, finish() writes the rest from the other members (Body is not
/// used) and hands the text over. The text equals encodeEnvelope() of the same record holding the
/// whole body. bodyTextSize() tells how large the body's text has grown, which is what bounds
/// the envelope's size.
class EnvelopeEncoder {
 public:
  EnvelopeEncoder();
  ~EnvelopeEncoder();
  EnvelopeEncoder(const EnvelopeEncoder&) = delete;
  EnvelopeEncoder& operator=(const EnvelopeEncoder&) = delete;

  /// `expectedBodyBytes`: raw bytes expected (0 when unknown), reserved for up front.
  void begin(const ProxyResponse& response, std::size_t expectedBodyBytes);
  void add(std::string_view piece);
  /// Writes what the last pieces left pending (a base64 group, the bytes of an unfinished UTF-8
  /// sequence). finish() calls it when it has not been called.
  void closeBody();
  /// Bytes of the body's text so far, quotes not counted.
  std::size_t bodyTextSize() const noexcept;
  std::string finish(const ProxyResponse& response);

 private:
  struct State;
  std::unique_ptr<State> S;
};

/// The error envelope: status 0, "Network Error", headers {}, body and error `message`, "utf8",
/// SizeBytes the message length, TimeMs and Timing.Total the whole milliseconds elapsed since
/// `startMono` (truncated), ContentType "text/plain", Cookies [], Timestamp `start` in ms.
ProxyResponse makeErrorEnvelope(std::string requestId, std::string message,
                                std::chrono::system_clock::time_point start,
                                std::chrono::steady_clock::time_point startMono);

}  // namespace engine
