#include "relay/transfer.hpp"

#include "asio/token.hpp"
#include "base/text.hpp"
#include "engine/own_endpoint.hpp"
#include "relay/connection_probe.hpp"
#include "relay/headers.hpp"
#include "relay/tls_alerts.hpp"
#include "relay/tls_failure.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

namespace engine {

namespace asio = boost::asio;

namespace {

/// Largest gathered body piece of a whole-body transfer (see Transfer::Pending). Measured on
/// 1 MiB and 10 MiB answers: 64 KiB pieces cut a quarter off the relay time of 16 KiB ones;
/// 256 KiB pieces, above the allocator's 128 KiB threshold for mapping fresh pages, made 1 MiB
/// relays several times slower.
constexpr std::size_t gatheredPieceBytes = 64 * 1024;

/// Largest inflated piece next() hands over at once: a few kilobytes of gzip may inflate to
/// hundreds of megabytes, and the consumer counts and passes on each piece before the next one
/// is inflated.
constexpr std::size_t inflatedPieceBytes = 64 * 1024;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Status code of a status line "HTTP/1.1 200 OK" or "HTTP/2 200": "HTTP/", a version of one
/// digit or a digit, a dot and a digit, one space and three digits, then the end or a space and
/// the reason. 0 for any other line.
int parseStatus(std::string_view line) {
  if (!line.starts_with("HTTP/")) {
    return 0;
  }
  std::string_view rest = line.substr(5);
  if (rest.size() >= 3 && isDigit(rest[0]) && rest[1] == '.' && isDigit(rest[2])) {
    rest.remove_prefix(3);
  } else if (!rest.empty() && isDigit(rest[0])) {
    rest.remove_prefix(1);
  } else {
    return 0;
  }
  if (rest.size() < 4 || rest[0] != ' ' || !isDigit(rest[1]) || !isDigit(rest[2]) ||
      !isDigit(rest[3]) || (rest.size() > 4 && rest[4] != ' ')) {
    return 0;
  }
  return (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
}

/// A page's proxy goes to every target (NO_PROXY does not apply), with its credentials as
/// options rather than in the URL, so that no byte of them needs escaping. libcurl keeps
/// connections made through different proxies, or with different proxy credentials, apart.
void setPageProxy(CURL* easy, const HopRequest& request) {
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!request.ProxyUsername.empty() || !request.ProxyPassword.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.ProxyUsername.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.ProxyPassword.c_str());
  }
}

/// Whether a transfer's context hook adds the page's authorities to the engine's trust (the
/// system's roots, or SSL_CERT_FILE / SSL_CERT_DIR) rather than trusting them alone or having none.
///
/// The hook (Transfer::onTlsContext) puts them into the context's certificate store.
///
/// Why a hook: libcurl 7.88 has no option that adds to its trust. CURLOPT_CAINFO_BLOB replaces
/// CURLOPT_CAINFO (the CA file is then not read at all), so adding with it would mean reading the
/// system's bundle into every blob and parsing it again for every connection.
///
/// Why it works: libcurl 7.88 loads its roots into the context's store only after the hook, into
/// the store the hook added to. Where it caches that store per multi handle (a CA file and no CA
/// folder: not with Debian's default folder /etc/ssl/certs), later connections get the store that
/// the first one filled, the page's authorities included; each identity has a multi handle of its
/// own (relay/identity_pools.hpp), so that cache never serves another identity. For the same
/// reason a hook cannot take the roots away: "caOnly" uses CURLOPT_CAINFO_BLOB instead.
bool addsAuthorities(const TlsIdentity& material) {
  return !material.AuthoritiesPem.empty() && !material.AuthoritiesOnly;
}

std::chrono::microseconds infoMicros(CURL* easy, CURLINFO what) {
  curl_off_t value = 0;
  if (curl_easy_getinfo(easy, what, &value) != CURLE_OK) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(value);
}

}  // namespace

std::shared_ptr<Transfer> Transfer::create(std::shared_ptr<CurlMulti> pool, HopRequest request,
                                           TransferOptions options) {
  auto transfer = std::shared_ptr<Transfer>(
      new Transfer(std::move(pool), std::move(request), std::move(options)));
  transfer->setup();
  return transfer;
}

Transfer::Transfer(std::shared_ptr<CurlMulti> pool, HopRequest request, TransferOptions options)
    : Pool(std::move(pool)),
      Request(std::move(request)),
      Options(std::move(options)),
      Events(Pool->strand(), ChannelCapacity),
      HeadTimer(Pool->strand()),
      DeadlineTimer(Pool->strand()) {}

Transfer::~Transfer() {
  releaseEasy();
}

void Transfer::releaseEasy() {
  if (Easy != nullptr) {
    Pool->giveBackEasy(Easy);
    Easy = nullptr;
  }
  if (CurlHeaders != nullptr) {
    curl_slist_free_all(static_cast<curl_slist*>(CurlHeaders));
    CurlHeaders = nullptr;
  }
  if (ConnectTo != nullptr) {
    curl_slist_free_all(static_cast<curl_slist*>(ConnectTo));
    ConnectTo = nullptr;
  }
  Form.reset();
}

void Transfer::setup() {
  Gzip = requestsGzip(Request.Method, Request.Headers);
  CurlHeaderLines lines = curlHeaderLines(Request, Gzip);
  if (!lines.Error.empty()) {
    SetupError = lines.Error;
    return;
  }
  auto* easy = static_cast<CURL*>(Pool->takeEasy());
  if (easy == nullptr) {
    SetupError = "out of memory: cannot create an outbound transfer";
    return;
  }
  Easy = easy;
  curl_slist* headers = nullptr;
  for (const auto& line : lines.Lines) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      SetupError = "out of memory: cannot build the request headers";
      curl_slist_free_all(headers);
      return;
    }
    headers = grown;
  }
  CurlHeaders = headers;

  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ErrorBuffer);
  curl_easy_setopt(easy, CURLOPT_URL, Request.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // the engine follows redirects itself
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);      // the path goes out as the page wrote it
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (Request.URL.starts_with("https:")) {
    // Wait for a connection being set up that may turn out to multiplex, instead of opening more.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(Options.ConnectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(Options.Expect100Timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(Options.KeepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(Options.KeepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(Options.MaxIdleAge.count()));
  // An empty proxy text also keeps libcurl from reading the proxy variables on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, Request.Proxy.c_str());
  if (Request.PageProxy) {
    setPageProxy(easy, Request);
  }
  if (Options.SkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!Options.CAFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, Options.CAFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, Options.CAFile.c_str());
  }
  if (!Options.CAPath.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, Options.CAPath.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, Options.CAPath.c_str());
  }
  if (Options.Identity) {
    applyIdentity(easy);
  }
  if (!Request.ConnectTo.empty()) {
    ConnectTo = curl_slist_append(nullptr, Request.ConnectTo.c_str());
    if (ConnectTo == nullptr) {
      SetupError = "out of memory: cannot build the request's connect-to rule";
      return;
    }
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, ConnectTo);
  }
  if (Gzip) {
    // Asks for gzip; libcurl decodes nothing (next() inflates gzip, see Inflater), so any other
    // coding also comes through as the target sent it, described by its headers.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (Options.ReceiveBufferBytes > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, Options.ReceiveBufferBytes);
  }

  if (Request.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (Request.Body || Request.Form) {
    if (Request.Form) {
      Form = FormMime::attach(easy, Request.Form);
      if (!Form) {
        SetupError = "out of memory: cannot build the multipart form";
        return;
      }
    } else {
      Upload.Data = Request.Body.get();
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(Request.Body->size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &UploadCursor::read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &Upload);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &UploadCursor::seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &Upload);
    }
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (Request.Method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
    }
  } else if (Request.Method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  Pool->prepareEasy(easy);
  // Every address a connect goes to passes this check first, whatever name or hop led there.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
}

void Transfer::applyIdentity(void* handle) {
  auto* easy = static_cast<CURL*>(handle);
  const OutboundIdentity& identity = *Options.Identity;
  if (identity.Material.hasCertificate()) {
    // libcurl reads the PEM texts from the identity, which outlives the handle's use (it is the
    // transfer's), and copies them into each connection it makes. The leaf comes first in
    // CertificatePem; libcurl sends the certificates after it as its chain.
    const std::string& cert = identity.Material.CertificatePem;
    const std::string& key = identity.Material.KeyPem;
    curl_blob certBlob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_NOCOPY};
    curl_blob keyBlob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &keyBlob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  const std::string& authorities = identity.Material.AuthoritiesPem;
  if (!authorities.empty() && identity.Material.AuthoritiesOnly) {
    // Trusted alone: the blob replaces the CA file, and no CA folder is read either (Debian's
    // libcurl has /etc/ssl/certs as its default one). A proxy's trust stays the engine's.
    curl_blob trusted{const_cast<char*>(authorities.data()), authorities.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &trusted);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // Every connection of a page's identity notes the server's alerts, which tell a failure about
  // that identity (failureText).
  ServerAlerts = std::make_shared<TlsAlertNote>();
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

int Transfer::onTlsContext(void*, void* context, void* self) noexcept {
  const auto* transfer = static_cast<const Transfer*>(self);
  const OutboundIdentity& identity = *transfer->Options.Identity;
  if (addsAuthorities(identity.Material) && !identity.Trust.addTo(context)) {
    return CURLE_OUT_OF_MEMORY;
  }
  return noteServerAlerts(context, transfer->ServerAlerts) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

void Transfer::start() {
  asio::post(Pool->strand(), [self = shared_from_this()] { self->startOnStrand(); });
}

void Transfer::cancel(std::string reason) {
  asio::post(Pool->strand(), [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->finishOnStrand(std::move(reason));
  });
}

void Transfer::endDeadline() {
  asio::post(Pool->strand(), [self = shared_from_this()] { self->DeadlineTimer.cancel(); });
}

asio::awaitable<TransferEvent> Transfer::next() {
  for (;;) {
    if (!InflateFailure.empty()) {
      TransferEvent end;
      end.Error = InflateFailure;
      co_return end;
    }
    if (Inflater && Inflater->hasWork()) {
      InflateStep step = Inflater->inflate(inflatedPieceBytes);
      if (!step.Error.empty()) {
        InflateFailure = std::move(step.Error);
        cancel(InflateFailure);  // the rest of the answer is of no use: its connection closes
        continue;
      }
      if (!step.Output.empty()) {
        TransferEvent piece;
        piece.Type = TransferEvent::Kind::Data;
        piece.Data = std::move(step.Output);
        co_return piece;
      }
      continue;  // the input is used up: the next piece is needed
    }
    TransferEvent event = co_await receive();
    if (event.Type == TransferEvent::Kind::Head && event.GzipBody) {
      Inflater = std::make_unique<GzipInflater>();
    } else if (event.Type == TransferEvent::Kind::Data && Inflater) {
      Inflater->feed(std::move(event.Data));
      continue;
    }
    co_return event;
  }
}

asio::awaitable<TransferEvent> Transfer::receive() {
  // The "consumed" note: everything received so far has been dealt with, so a paused transfer
  // may go on. Sent only while the write callback has marked the transfer paused (a late or
  // spare note is harmless: the strand checks again), which spares a hand-over to the pool's
  // strand for every piece of an answer that never filled the channel.
  if (Received && Paused.load()) {
    asio::post(Pool->strand(), [self = shared_from_this()] { self->resumeOnStrand(); });
  }
  auto [ec, event] = co_await Events.async_receive(token);
  Received = true;
  if (ec) {
    TransferEvent end;
    end.Error = "canceled";
    co_return end;
  }
  if (event.Type == TransferEvent::Kind::End) {
    // Keep answering End to later calls.
    Events.try_send(boost::system::error_code{}, event);
  }
  co_return event;
}

void Transfer::startOnStrand() {
  if (Started || Finished) {
    return;
  }
  Started = true;
  if (!SetupError.empty()) {
    finishOnStrand(SetupError);
    return;
  }
  HopStart = TimePoint::now();
  if (!Pool->add(shared_from_this())) {
    finishOnStrand("the outbound connection pool is closed");
    return;
  }
  Added = true;
  armHeadTimer(Options.HeadTimeout);
  if (Options.Deadline) {
    DeadlineTimer.expires_at(*Options.Deadline);
    DeadlineTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->Finished) {
        return;
      }
      std::string limit = std::to_string(self->Options.TimeoutMs);
      self->finishOnStrand(
          self->HeadDelivered
              ? "exchange time limit of " + limit + " ms exceeded while reading body"
              : "exchange time limit of " + limit + " ms exceeded while awaiting headers");
    });
  }
}

void Transfer::armHeadTimer(std::chrono::steady_clock::duration wait) {
  HeadTimer.expires_after(wait);
  HeadTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) {
      self->checkHead();
    }
  });
}

void Transfer::checkHead() {
  if (Finished || HeadDelivered || Easy == nullptr) {
    return;
  }
  // The answer-head limit counts from the moment the request was written: after connecting
  // (which has its own limit) and after the whole body went out.
  using namespace std::chrono;
  auto pretransfer = infoMicros(static_cast<CURL*>(Easy), CURLINFO_PRETRANSFER_TIME_T);
  const bool uploads = (Request.Body && !Request.Body->empty()) || Request.Form;
  if (pretransfer.count() == 0 || (uploads && !UploadDone)) {
    armHeadTimer(seconds(1));  // still connecting, waiting for a connection or sending
    return;
  }
  steady_clock::time_point sent = HopStart.Mono + pretransfer;
  if (UploadDone && *UploadDone > sent) {
    sent = *UploadDone;
  }
  auto deadline = sent + Options.HeadTimeout;
  auto now = steady_clock::now();
  if (now >= deadline) {
    finishOnStrand("timeout awaiting response headers");
    return;
  }
  armHeadTimer(deadline - now);
}

void Transfer::resumeOnStrand() {
  if (Finished || !Added || !flushPending() || !CurlPaused) {
    return;
  }
  CurlPaused = false;
  Paused.store(false);
  // May call the write callback at once with the held data (which may pause again) and the
  // socket and timer callbacks, which only schedule.
  curl_easy_pause(static_cast<CURL*>(Easy), CURLPAUSE_CONT);
  Pool->flushPending();
  Pool->drain();
}

TransferEvent Transfer::takePending() {
  TransferEvent piece;
  piece.Type = TransferEvent::Kind::Data;
  piece.Data = std::move(Pending);
  Pending.clear();
  return piece;
}

bool Transfer::flushPending() {
  if (Pending.empty()) {
    return true;
  }
  TransferEvent piece = takePending();
  // Marked before the attempt, as in the write callback.
  Paused.store(true);
  if (Events.try_send(boost::system::error_code{}, std::move(piece))) {
    if (!CurlPaused) {
      Paused.store(false);
    }
    return true;
  }
  // A refused send leaves the event as it was.
  Pending = std::move(piece.Data);  // NOLINT(bugprone-use-after-move)
  return false;
}

void Transfer::push(TransferEvent event) {
  // try_send moves from the event only when it takes it: a refused event is still whole here.
  if (!Events.try_send(boost::system::error_code{}, std::move(event))) {
    // Queues even when the channel is full; the consumer takes it after the pieces before it.
    Events.async_send(boost::system::error_code{},
                      std::move(event),  // NOLINT(bugprone-use-after-move)
                      asio::detached);
  }
}

void Transfer::finishOnStrand(std::string error) {
  if (Finished) {
    return;
  }
  Finished = true;
  HeadTimer.cancel();
  DeadlineTimer.cancel();
  if (Added) {
    Added = false;
    Pool->remove(*this);
  }
  releaseEasy();
  if (!Pending.empty()) {
    push(takePending());
  }
  TransferEvent end;
  end.Error = std::move(error);
  push(std::move(end));
}

void Transfer::onFinished(int curlCode) {
  Added = false;  // the pool has removed the handle already
  if (Finished) {
    return;
  }
  std::string error;
  if (curlCode == -1) {
    error = "the outbound connection pool failed";
  } else if (curlCode != CURLE_OK) {
    // The handle goes back first: libcurl closes a failed connection only then, and reads at
    // that close what the server sent before it went, which may be the alert that tells why
    // (ServerAlerts).
    releaseEasy();
    error = failureText(curlCode);
  } else if (!HeadDelivered) {
    error = "the target closed the connection without an answer";
  }
  finishOnStrand(std::move(error));
}

std::string Transfer::failureText(int curlCode) const {
  if (!HeadError.empty()) {
    return HeadError;
  }
  if (SelfTarget && curlCode == CURLE_COULDNT_CONNECT) {
    return ownEndpointRefusal();
  }
  std::string_view buffer(ErrorBuffer);
  if (Request.PageProxy && !Request.Proxy.empty() &&
      (curlCode == CURLE_COULDNT_CONNECT || curlCode == CURLE_COULDNT_RESOLVE_PROXY)) {
    // With a proxy, libcurl's only own connect is the one to the proxy.
    return "the proxy " + Request.Proxy + " could not be reached: " +
           (!buffer.empty() ? std::string(buffer)
                            : std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))));
  }
  if (!HeadDelivered &&
      (curlCode == CURLE_OUT_OF_MEMORY || buffer.starts_with("Too large response headers"))) {
    // libcurl's own limits on a header line and on the whole head, both above the engine's.
    return "answer head larger than the engine's limit of " + std::to_string(answerHeadLimitBytes) +
           " bytes";
  }
  std::string text = !buffer.empty()
                         ? std::string(buffer)
                         : std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
  if (Options.Identity) {
    TlsFailureKind kind = TlsFailureKind::Other;
    if (curlCode == CURLE_PEER_FAILED_VERIFICATION) {
      kind = TlsFailureKind::Verification;
    } else if (!HeadDelivered && (curlCode == CURLE_SEND_ERROR || curlCode == CURLE_RECV_ERROR ||
                                  curlCode == CURLE_GOT_NOTHING)) {
      kind = TlsFailureKind::ConnectionLost;
    }
    TlsServerSaid said;
    if (ServerAlerts) {
      said.Alert = ServerAlerts->Alert;
      said.AskedForCertificate = ServerAlerts->CertificateRequested;
    }
    return explainTlsFailure(kind, text, Options.Identity->Material, said);
  }
  return text;
}

bool Transfer::checkStatusLine(std::string_view line) {
  Status = parseStatus(line);
  if (Status == 0) {
    HeadError = "malformed status line " + quotedText(line);
    return false;
  }
  AwaitStatusLine = false;
  ContentLength.clear();
  Head.clear();
  return true;
}

bool Transfer::checkContentLength(std::string_view value) {
  // One decimal number; a list of equal ones counts as that number. Anything else leaves the
  // body's end unknown, so the answer cannot be taken.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view piece = trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    std::int64_t length = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), length);
    if (piece.empty() || !isDigit(piece.front()) || ec != std::errc() ||
        ptr != piece.data() + piece.size()) {
      HeadError = "invalid Content-Length " + quotedText(piece);
      return false;
    }
    if (ContentLength.empty()) {
      ContentLength = std::to_string(length);
    } else if (ContentLength != std::to_string(length)) {
      HeadError = "conflicting Content-Length values " + quotedText(ContentLength) + " and " +
                  quotedText(piece);
      return false;
    }
  }
  return true;
}

bool Transfer::headerLine(std::string_view line) {
  if (HeadDelivered) {
    return true;  // trailers are not reported
  }
  if (!FirstByte) {
    FirstByte = TimePoint::now();
  }
  HeadBytes += line.size();
  if (HeadBytes > answerHeadLimitBytes) {
    HeadError = "answer head larger than the engine's limit of " +
                std::to_string(answerHeadLimitBytes) + " bytes";
    return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (AwaitStatusLine) {
    return checkStatusLine(line);
  }
  if (line.empty()) {
    if (Status >= 100 && Status < 200 && Status != 101) {
      Status = 0;  // an interim answer; the real one follows
      AwaitStatusLine = true;
      Head.clear();
      return true;
    }
    deliverHead();
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !Head.empty()) {
    // An obsolete folded continuation line belongs to the header before it.
    Head.back().Value += ' ';
    Head.back().Value += trimBlanks(line);
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  Head.push_back({canonicalHeaderName(trimBlanks(line.substr(0, colon))),
                  std::string(trimBlanks(line.substr(colon + 1)))});
  if (Head.back().Name == "Content-Length") {
    return checkContentLength(Head.back().Value);
  }
  return true;
}

void Transfer::deliverHead() {
  if (HeadDelivered) {
    return;
  }
  HeadDelivered = true;
  HeadTimer.cancel();
  auto* easy = static_cast<CURL*>(Easy);
  TransferEvent head;
  head.Type = TransferEvent::Kind::Head;
  head.Status = Status;
  head.Timing.Start = HopStart;
  head.Timing.FirstByte = FirstByte;
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) {
    head.Timing.NewConnection = true;
    head.Timing.NameLookup = !Request.HostIsIP;
    head.Timing.LookupDone = infoMicros(easy, CURLINFO_NAMELOOKUP_TIME_T);
    head.Timing.ConnectDone = infoMicros(easy, CURLINFO_CONNECT_TIME_T);
    auto tls = infoMicros(easy, CURLINFO_APPCONNECT_TIME_T);
    if (tls.count() > 0) {
      head.Timing.TLS = true;
      head.Timing.TLSDone = tls;
    }
  }
  if (Options.ConnectionFacts) {
    // An unverified chain is checked against what a verifying transfer would have trusted.
    TrustPaths trustOfCheck{Options.CAFile, Options.CAPath};
    if (Options.Identity && Options.Identity->Trust.size() > 0) {
      trustOfCheck.Extra = &Options.Identity->Trust;
      trustOfCheck.ExtraOnly = Options.Identity->Material.AuthoritiesOnly;
    }
    // The TLS session is the connection's: read now, while the connection is attached.
    head.Connection = probeConnection(easy, {Options.SkipVerify, trustOfCheck, Request.URL});
  }
  if (Gzip && equalsIgnoreCase(headerValue(Head, "Content-Encoding"), "gzip")) {
    // The consumer gets the body inflated: the reported headers describe the inflated body. Only
    // gzip was asked for and only gzip is inflated; any other coding goes through as it came.
    removeHeader(Head, "Content-Encoding");
    removeHeader(Head, "Content-Length");
    head.GzipBody = true;
  }
  head.Headers = std::move(Head);
  Head.clear();
  push(std::move(head));
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
  std::size_t length = size * count;
  try {
    if (!static_cast<Transfer*>(self)->headerLine(std::string_view(data, length))) {
      return 0;  // fails the transfer; curl closes its connection
    }
  } catch (...) {
    return 0;
  }
  return length;
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t count,
                              void* self) noexcept {
  auto* transfer = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  try {
    if (transfer->Finished) {
      return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer->HeadDelivered) {
      transfer->deliverHead();
    }
    if (transfer->Options.ReceiveBufferBytes > 0) {
      // Gathered, and handed over after the pool's current curl call (or once a full buffer's
      // worth is here): see Pending.
      if (transfer->Pending.size() + length > gatheredPieceBytes && !transfer->flushPending()) {
        transfer->CurlPaused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (transfer->Pending.empty()) {
        transfer->Pool->markPending(transfer->shared_from_this());
      }
      transfer->Pending.append(data, length);
      return length;
    }
    TransferEvent piece;
    piece.Type = TransferEvent::Kind::Data;
    piece.Data.assign(data, length);
    // Marked before the attempt: a consumer that takes a piece out of a full channel then sees
    // the mark and sends the note that resumes the transfer.
    transfer->Paused.store(true);
    if (transfer->Events.try_send(boost::system::error_code{}, std::move(piece))) {
      transfer->Paused.store(false);
      return length;
    }
    // Full: curl keeps the piece and hands it over again once resumed.
    transfer->CurlPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

int Transfer::onOpenSocket(void* self, int purpose, void* address) noexcept {
  auto* transfer = static_cast<Transfer*>(self);
  if (isOwnEndpoint(&static_cast<curl_sockaddr*>(address)->addr)) {
    transfer->SelfTarget = true;
    return static_cast<int>(CURL_SOCKET_BAD);
  }
  return CurlMulti::openSocket(transfer->Pool.get(), purpose, address);
}

int Transfer::onProgress(void* self, std::int64_t, std::int64_t, std::int64_t ulTotal,
                         std::int64_t ulNow) noexcept {
  auto* transfer = static_cast<Transfer*>(self);
  if (!transfer->UploadDone && ulTotal > 0 && ulNow >= ulTotal) {
    transfer->UploadDone = std::chrono::steady_clock::now();
  }
  return 0;
}

}  // namespace engine
