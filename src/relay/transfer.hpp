#pragma once
// Transfer: one outbound HTTP request and its answer on a CurlMulti pool (one libcurl easy
// handle). The answer comes to the consumer as a stream of events: the head (status, headers,
// connection timing), then the body in pieces, then the end (with an error text when it failed).
//
// Back-pressure: the events pass through a small bounded channel. When it is full, the write
// callback pauses the transfer (CURL_WRITEFUNC_PAUSE, the piece is delivered again later); each
// next() first posts a "consumed" note to the pool's strand, which resumes a paused transfer. So
// a slow consumer never makes the engine buffer more than a few pieces per transfer.
//
// Threads: start(), next() and cancel() may be called from any thread (next() by one consumer at
// a time); everything that touches curl runs on the pool's strand.
#include "http/message.hpp"
#include "relay/connection_facts.hpp"
#include "relay/curl_multi.hpp"
#include "relay/form_mime.hpp"
#include "relay/gzip_inflater.hpp"
#include "relay/hop_request.hpp"
#include "relay/timing.hpp"
#include "relay/tls_alerts.hpp"
#include "relay/upload_cursor.hpp"
#include "tls/authorities.hpp"
#include "tls/material.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

namespace engine {

/// Largest answer head (status line and header lines, interim answers included) the engine
/// reads from a target; a longer one fails the exchange. It is also libcurl's limit on a single
/// header line, so one limit covers both.
inline constexpr std::size_t answerHeadLimitBytes = 100 * 1024;

/// One event of a transfer.
struct TransferEvent {
  enum class Kind { Head, Data, End };
  Kind Type = Kind::End;
  // Head
  int Status = 0;
  HeaderList Headers;  ///< canonical names; without Content-Encoding/Content-Length when inflated
  /// The body comes in gzip, asked for by the engine: next() hands it over inflated.
  bool GzipBody = false;
  HopTiming Timing;
  /// The connection's facts, read when the head arrived; null unless TransferOptions asked
  std::shared_ptr<const ConnectionFacts> Connection;
  // Data
  std::string Data;
  // End
  std::string Error;  ///< empty when the answer ended normally
};

/// A page's TLS identity as every transfer of its pool applies it: the material as read, and its
/// authorities parsed once for the many connections made with it. They are added to the engine's
/// trust by a context hook, or, when trusted alone, read by libcurl as its only CA text; the
/// check of an unverified chain (connection facts) uses the parsed ones either way.
struct OutboundIdentity {
  explicit OutboundIdentity(TlsIdentity material)
      : Material(std::move(material)), Trust(Material.AuthoritiesPem) {}
  TlsIdentity Material;
  Authorities Trust;
};

/// Settings a transfer takes from its transport and its exchange.
struct TransferOptions {
  bool SkipVerify = false;
  std::string CAFile;  ///< trusted roots file, empty for the system's
  std::string CAPath;  ///< trusted roots folder, empty for the system's
  /// A page's client certificate and authorities (added to the roots above, or alone); null for
  /// none. Applies to every connection the transfer makes.
  std::shared_ptr<const OutboundIdentity> Identity;
  std::chrono::milliseconds ConnectTimeout{10000};  ///< TCP connect and TLS handshake
  std::chrono::milliseconds HeadTimeout{30000};     ///< answer head after the request was sent
  std::chrono::milliseconds Expect100Timeout{1000};
  std::chrono::seconds KeepAlive{30};
  std::chrono::seconds MaxIdleAge{90};
  /// Whole-exchange limit; when it passes, the transfer ends with an error naming `TimeoutMs`.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  std::int64_t TimeoutMs = 0;
  /// Largest piece libcurl reads from the target at once (its receive buffer); 0 keeps libcurl's
  /// 16 KiB. Set by consumers that read whole answers: fewer reads per megabyte, and the body is
  /// gathered into larger pieces before it is handed over (see Pending). A stream, which must
  /// pass on every piece at once and hold no more per transfer, keeps the default.
  long ReceiveBufferBytes = 0;
  /// Read the connection's facts into the Head event (relay/connection_probe.hpp).
  bool ConnectionFacts = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  /// Pieces (and the head) held between the transfer and its consumer before it pauses.
  static constexpr std::size_t ChannelCapacity = 8;

  /// Prepares the easy handle; nothing is sent before start().
  static std::shared_ptr<Transfer> create(std::shared_ptr<CurlMulti> pool, HopRequest request,
                                          TransferOptions options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Hands the request to the pool. Any thread, once.
  void start();

  /// The next event: first the head (or an End when the request failed before it), then Data
  /// pieces, then End. After End, further calls return End again. A cancelled wait (`||`) returns
  /// End with the error "canceled". A gzip body the engine asked for comes inflated, in pieces of
  /// at most 64 KiB, each inflated only when asked for; one that cannot be inflated ends the
  /// transfer with the reason. Any executor, one consumer at a time.
  boost::asio::awaitable<TransferEvent> next();

  /// Ends the transfer at once (the target sees its connection closed when the answer was not
  /// complete); the consumer then receives End with `reason`. Any thread, idempotent.
  void cancel(std::string reason);

  /// Lifts the whole-exchange limit (TransferOptions::Deadline) from the rest of the transfer:
  /// the body may then take as long as it lasts. A limit that passed before this runs has ended
  /// the transfer already. Any thread.
  void endDeadline();

  // For CurlMulti, on its strand:
  void* easy() const noexcept { return Easy; }
  /// Hands the pieces gathered since the last hand-over to the consumer as one; false when the
  /// channel is full (the consumer's next read then sends the note that tries again).
  bool flushPending();
  /// The pool has removed the handle: curl's result code, -1 for a pool failure.
  void onFinished(int curlCode);

  // libcurl callbacks.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static int onProgress(void* self, std::int64_t dlTotal, std::int64_t dlNow, std::int64_t ulTotal,
                        std::int64_t ulNow) noexcept;
  /// Refuses to open a socket towards the engine's own listener, then opens it through the pool.
  static int onOpenSocket(void* self, int purpose, void* address) noexcept;
  /// CURLOPT_SSL_CTX_FUNCTION of a transfer with a page's identity, called for each new TLS
  /// connection before its handshake (`context` is its SSL_CTX*): adds the page's authorities to
  /// the engine's trust when it has them and is not trusting them alone, and notes the server's
  /// alerts into ServerAlerts. Returns a CURLcode.
  static int onTlsContext(void* easy, void* context, void* self) noexcept;

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TransferEvent)>;

  Transfer(std::shared_ptr<CurlMulti> pool, HopRequest request, TransferOptions options);
  void setup();
  void applyIdentity(void* easy);
  /// The next event from the channel, as the transfer sent it.
  boost::asio::awaitable<TransferEvent> receive();
  void startOnStrand();
  void resumeOnStrand();
  void finishOnStrand(std::string error);
  /// The gathered bytes as a Data event; leaves Pending empty.
  TransferEvent takePending();
  /// Reads one line of the answer head; false (with HeadError set) when the head cannot be
  /// taken as it is, which fails the transfer and closes its connection.
  bool headerLine(std::string_view line);
  bool checkStatusLine(std::string_view line);
  bool checkContentLength(std::string_view value);
  /// The error text for curl's result `curlCode` that ended the transfer.
  std::string failureText(int curlCode) const;
  void deliverHead();
  void armHeadTimer(std::chrono::steady_clock::duration wait);
  void checkHead();
  void releaseEasy();
  void push(TransferEvent event);

  std::shared_ptr<CurlMulti> Pool;
  HopRequest Request;
  TransferOptions Options;
  void* Easy = nullptr;         // CURL*
  void* CurlHeaders = nullptr;  // curl_slist*
  void* ConnectTo = nullptr;    // curl_slist*: the hop's connect-to rule
  std::string SetupError;
  bool Gzip = false;
  /// The fatal alert a server sent on this transfer's connections; set with a page's identity.
  std::shared_ptr<TlsAlertNote> ServerAlerts;
  char ErrorBuffer[256] = {};

  std::unique_ptr<FormMime> Form;  // a multipart body's form; freed after the easy handle
  UploadCursor Upload;             // a whole body's read position

  Channel Events;
  boost::asio::steady_timer HeadTimer;
  boost::asio::steady_timer DeadlineTimer;

  // Strand-only state.
  bool Started = false;
  bool Added = false;
  bool Finished = false;
  /// Set when the channel was full (the transfer is paused or holds gathered pieces); the
  /// consumer reads it (any thread) to know whether its "consumed" note is needed.
  std::atomic<bool> Paused{false};
  bool CurlPaused = false;  // the write callback returned CURL_WRITEFUNC_PAUSE
  /// Body pieces gathered for a whole-body consumer (ReceiveBufferBytes set): libcurl hands the
  /// body over 16 KiB at a time whatever its receive buffer, and one hand-over per piece would
  /// cost a channel round and a pause for every 16 KiB of a large answer.
  std::string Pending;
  bool HeadDelivered = false;
  bool AwaitStatusLine = true;  // the next head line is a status line
  std::size_t HeadBytes = 0;
  std::string HeadError;      // why the head was refused
  std::string ContentLength;  // the answer's Content-Length value, once seen
  bool SelfTarget = false;    // a connect to the engine's own listener was refused
  int Status = 0;
  HeaderList Head;
  TimePoint HopStart;
  std::optional<TimePoint> FirstByte;
  std::optional<std::chrono::steady_clock::time_point> UploadDone;

  // Consumer-only state.
  bool Received = false;  // the consumer has taken an event
  /// Inflates a gzip body (TransferEvent::GzipBody) on the consumer's side: libcurl only moves
  /// its compressed bytes, so a paused transfer holds compressed pieces, never what they inflate
  /// to, and the consumer takes inflated bytes one bounded piece at a time.
  std::unique_ptr<GzipInflater> Inflater;
  std::string InflateFailure;  // why the gzip body could not be inflated; ends the transfer
};

}  // namespace engine
