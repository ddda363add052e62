/*
 * Opens WebSocket connections from either end: it upgrades an incoming HTTP request, or dials a
 * target and asks it to upgrade. acceptWebSocket judges the headers while the response writer can
 * still answer, then takes the socket over, after which answers are written to it as raw bytes.
 * dialWebSocket parses the target and sets one time limit, and dialAttempt then does lookup,
 * connect, TLS handshake, request and answer in that order. The attempt and its limit share a
 * DialState, so the limit can break whichever step is pending. Failures are reported as text in
 * the result's Error, and Conn is set just on success.
 */
#include "ws/handshake.hpp"

#include "asio/token.hpp"
#include "base/base64.hpp"
#include "engine/deadline_guard.hpp"
#include "engine/own_endpoint.hpp"
#include "http/error_reply.hpp"
#include "ws/handshake_rules.hpp"
#include "ws/tls_client_context.hpp"

#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace engine::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// Largest answer head accepted from a target.
constexpr std::size_t maxAnswerHeadBytes = 64 * 1024;

// A status without a case here is sent as "Bad Request", so a check that refuses with a new status
// needs its phrase added.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    default:
      return "Bad Request";
  }
}

/// A plain error reply written on a taken-over socket, in the form the server gives it, and the
/// end of the connection.
std::string refusalAnswer(int status, std::string_view text) {
  std::array<char, 64> date{};
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills this local value instead of the static one gmtime shares between threads.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const std::size_t dateSize =
      std::strftime(date.data(), date.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
  answer.append(reasonPhrase(status));
  answer.append(
      "\r\nSec-Websocket-Version: 13\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: ");
  answer.append(date.data(), dateSize);
  // The extra 1 counts the newline appended after the text: a text of 9 bytes is announced as 10.
  answer.append("\r\nContent-Length: " + std::to_string(text.size() + 1) +
                "\r\nConnection: close\r\n\r\n");
  answer.append(text);
  answer.push_back('\n');
  return answer;
}

// The error code alone rarely says why a certificate was turned down, so OpenSSL's verification
// result is added when it holds a failure.
std::string tlsFailureText(const error_code& ec, SSL* ssl) {
  std::string text = "tls: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

/// What a dial attempt owns; shared with its time limit, which cancels the lookup and closes the
/// socket.
struct DialState {
  explicit DialState(asio::any_io_executor executor) : Resolver(executor), Plain(executor) {}

  // The socket moves from Plain into Tls during a TLS dial. Going through this method reaches the
  // live one at either stage, which the time limit relies on when it closes the socket.
  tcp::socket& socket() { return Tls ? Tls->next_layer() : Plain; }

  tcp::resolver Resolver;
  tcp::socket Plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> Tls;
  // Optional because its callback needs a weak pointer to this state, which must therefore exist
  // first; dialWebSocket fills it before the attempt starts.
  std::optional<DeadlineGuard> Limit;  // the time limit over the whole attempt

  bool timedOut() const { return Limit && Limit->expired(); }
};

// Copies names and values, so the list may outlive the parser that owns the fields. Repeated
// fields stay separate entries.
HeaderList toHeaderList(const bhttp::fields& fields) {
  HeaderList headers;
  for (const auto& field : fields) {
    headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  return headers;
}

asio::awaitable<DialResult> dialAttempt(std::shared_ptr<DialState> state, DialTarget target,
                                        HeaderList headers, DialTls tls) {
  DialResult result;
  // When the limit closes the socket, the pending step fails with a cancellation or socket error;
  // the time-out text replaces it so that the log names the real cause.
  auto failed = [&](std::string text) {
    result.Error = state->timedOut() ? std::string("websocket: dial timed out") : std::move(text);
    return result;
  };

  auto [resolveError, endpoints] =
      co_await state->Resolver.async_resolve(target.Host, target.Port, token);
  // The limit is checked along with the error after each awaited step, since a step may succeed
  // just as the limit expires, and the attempt must not go on with a closed socket.
  if (resolveError || state->timedOut()) {
    co_return failed("lookup " + target.Host + ": " + resolveError.message());
  }

  std::shared_ptr<asio::ssl::context> tlsContext;
  if (target.Tls) {
    // A context passed by the caller wins; the default one is built just when there is none.
    tlsContext = std::move(tls.Context);
    if (!tlsContext) {
      ClientTlsContext built = defaultClientTlsContext();
      if (!built.Context) {
        co_return failed(built.Error);
      }
      tlsContext = std::move(built.Context);
    }
    // Done before connecting, so that from here on socket() yields the socket inside the TLS
    // stream; Plain is moved from and must not be used on this path.
    state->Tls =
        std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(state->Plain), *tlsContext);
  }

  // The engine's own listener is never dialled (a page would reach the engine's routes through
  // it without its Origin); the other addresses of the name are tried as usual.
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : endpoints) {
    // Tests the resolved addresses rather than the name, so a name that points at the engine's
    // listener is caught too. The connect below uses this same list without a second lookup.
    if (!isOwnEndpoint(entry.endpoint().data())) {
      candidates.push_back(entry.endpoint());
    }
  }
  if (candidates.empty()) {
    co_return failed("dial tcp " + target.Host + ":" + target.Port + ": " + ownEndpointRefusal());
  }
  // Tries the candidates in order until one connects; the single time limit spans them together.
  auto [connectError, endpoint] = co_await asio::async_connect(state->socket(), candidates, token);
  if (connectError || state->timedOut()) {
    co_return failed("dial tcp " + target.Host + ":" + target.Port + ": " + connectError.message());
  }
  error_code optionError;
  // Failures to set these options are ignored, as the connection works without them. no_delay
  // sends small frames at once; keep_alive lets TCP notice a vanished peer, which matters because
  // reads have no time-out.
  state->socket().set_option(tcp::no_delay(true), optionError);
  state->socket().set_option(asio::socket_base::keep_alive(true), optionError);

  if (state->Tls) {
    SSL* ssl = state->Tls->native_handle();
    // The name sent in SNI and verified: the profile's server name, else the URL's host.
    const std::string& name = tls.ServerName.empty() ? target.Host : tls.ServerName;
    error_code addressError;
    // Tells an IP literal from a host name: SNI carries host names only, and a certificate lists
    // addresses separately, so an address is set for verification without SNI.
    asio::ip::make_address(name, addressError);
    bool isAddress = !addressError;
    if (isAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      // SSL_set_tlsext_host_name is a macro around SSL_ctrl with a C-style cast; this is the
      // same call with a C++ cast.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(name.c_str()));
      SSL_set1_host(ssl, name.c_str());
    }
    // The name had to be set before this: SNI travels in the first handshake message, and the
    // certificate is checked during the handshake.
    auto [handshakeError] =
        co_await state->Tls->async_handshake(asio::ssl::stream_base::client, token);
    if (handshakeError || state->timedOut()) {
      co_return failed(tlsFailureText(handshakeError, ssl));
    }
  }

  // RFC 6455 asks for a fresh 16-byte nonce per connection; in Base64 it is 24 characters. The
  // same key is needed again to check the target's answer.
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    co_return failed("websocket: no random bytes for the handshake key");
  }
  std::string key =
      base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  std::string request = buildUpgradeRequest(target, key, headers);

  error_code writeError;
  if (state->Tls) {
    auto [ec, n] = co_await asio::async_write(*state->Tls, asio::buffer(request), token);
    writeError = ec;
  } else {
    auto [ec, n] = co_await asio::async_write(state->Plain, asio::buffer(request), token);
    writeError = ec;
  }
  if (writeError || state->timedOut()) {
    co_return failed(writeError.message());
  }

  // Buffer and parser share the same bound, so an oversized answer head fails the read instead of
  // growing memory.
  beast::flat_buffer buffer(maxAnswerHeadBytes);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(maxAnswerHeadBytes));
  error_code readError;
  if (state->Tls) {
    auto [ec, n] = co_await bhttp::async_read_header(*state->Tls, buffer, parser, token);
    readError = ec;
  } else {
    auto [ec, n] = co_await bhttp::async_read_header(state->Plain, buffer, parser, token);
    readError = ec;
  }
  if (readError || state->timedOut()) {
    co_return failed(readError.message());
  }

  const auto& answer = parser.get();
  int status = static_cast<int>(answer.result_int());
  HeaderList answerHeaders = toHeaderList(answer.base());
  // Of the failures here, this one alone sets Status, which lets the caller tell a target that
  // answered with a refusal from one that could not be reached.
  if (!isUpgradeAccepted(status, answerHeaders, key)) {
    result.Status = status;
    result.Error = "websocket: bad handshake";
    co_return result;
  }

  // Bytes the target sent right after its answer already belong to the WebSocket.
  auto leftover = buffer.data();
  // Copied because the flat buffer ends with this coroutine, while the connection has to read
  // these bytes before any from the socket.
  std::string buffered(static_cast<const char*>(leftover.data()), leftover.size());
  // Dismissed before the last check and before the socket is moved out: an expiry up to here is
  // still seen below, and a later one cannot disturb the finished connection. The empty text
  // passed below is replaced by the time-out message.
  state->Limit->dismiss();
  if (state->timedOut()) {
    co_return failed("");
  }
  std::unique_ptr<ByteStream> stream;
  if (state->Tls) {
    stream = makeTlsByteStream(std::move(state->Tls), std::move(tlsContext));
  } else {
    stream = makeTcpByteStream(std::move(state->Plain));
  }
  result.Conn = std::make_shared<Connection>(Role::Client, std::move(stream), std::move(buffered),
                                             targetBufferSize);
  result.AnswerHeaders = std::move(answerHeaders);
  co_return result;
}

}  // namespace

asio::awaitable<AcceptResult> acceptWebSocket(ResponseWriter& w, Request& r,
                                              OriginCheck originCheck,
                                              ConnectionCheck connectionCheck,
                                              std::string subprotocol, RefusalLog* refusals) {
  AcceptResult result;
  // Also used after the takeover, so r must stay alive with its path and headers until this
  // coroutine ends.
  auto note = [refusals, &r](RefusalReason reason) {
    if (refusals != nullptr) {
      refusals->record(reason, r.Path, headerValue(r.Headers, "Origin"));
    }
  };
  // Needs nothing but method and headers, so it runs before the takeover, while a refusal can
  // still go out as an ordinary HTTP reply.
  std::optional<HandshakeRefusal> refusal = checkUpgradeRequest(r.Method, r.Headers, originCheck);
  if (refusal) {
    // Refusals for the origin are recorded; a wrong method or a malformed upgrade is answered
    // without a record.
    if (refusal->Status == originRefusalStatus) {
      note(RefusalReason::OriginNotAllowed);
    }
    // Has to be set before respondPlainError sends the reply. refusalAnswer puts the same header
    // into its raw form.
    setHeader(w.header(), "Sec-Websocket-Version", "13");
    co_await respondPlainError(w, refusal->Status, reasonPhrase(refusal->Status));
    result.Error = std::move(refusal->Reason);
    co_return result;
  }
  std::string key(headerValue(r.Headers, "Sec-WebSocket-Key"));

  // From here on w is no longer used: replies and closing go straight to the taken socket.
  std::optional<TakenConnection> taken = co_await r.takeOver();
  if (!taken) {
    result.Error = "websocket: the connection cannot be taken over";
    co_return result;
  }
  error_code ignored;
  if (connectionCheck) {
    // Runs before the 101 answer, so a refused peer gets a plain HTTP error and never an open
    // WebSocket.
    if (std::optional<ConnectionRefusal> refused = connectionCheck(taken->Socket)) {
      note(refused->Kind);
      std::string answer = refusalAnswer(refused->Status, refused->Text);
      // The outcome of the write is not looked at, because the connection is closed next either
      // way.
      co_await asio::async_write(taken->Socket, asio::buffer(answer), token);
      taken->Socket.shutdown(tcp::socket::shutdown_send, ignored);
      taken->Socket.close(ignored);
      result.Error = std::move(refused->Reason);
      co_return result;
    }
  }
  // A client has to wait for the 101 answer before it sends frames, so early bytes end the
  // connection without a reply. This is also why makeServerConnection below needs no buffered
  // bytes.
  if (!taken->Buffered.empty()) {
    taken->Socket.close(ignored);
    result.Error = std::string(dataBeforeHandshakeReason);
    co_return result;
  }
  std::string answer = acceptAnswer(key, subprotocol);
  auto [ec, n] = co_await asio::async_write(taken->Socket, asio::buffer(answer), token);
  if (ec) {
    taken->Socket.close(ignored);
    result.Error = ec.message();
    co_return result;
  }
  result.Conn = makeServerConnection(std::move(taken->Socket));
  co_return result;
}

asio::awaitable<DialResult> dialWebSocket(asio::any_io_executor executor, std::string target,
                                          HeaderList headers,
                                          std::chrono::steady_clock::duration timeout,
                                          DialTls tls) {
  // A malformed target returns here, before a socket or timer exists.
  std::optional<DialTarget> parsed = parseDialTarget(target);
  if (!parsed) {
    DialResult result;
    result.Error = std::string(malformedURLError);
    co_return result;
  }
  auto state = std::make_shared<DialState>(executor);
  // The limit is stored inside the state, so a strong pointer in its callback would form a cycle
  // and keep the state alive.
  std::weak_ptr<DialState> weak = state;
  state->Limit.emplace(executor, timeout, [weak] {
    if (auto s = weak.lock()) {
      // The callback does not know which step is pending, so it stops both the lookup and the
      // socket; socket() is evaluated when the limit fires and finds the TLS stream's socket if
      // there is one.
      s->Resolver.cancel();
      error_code ignored;
      s->socket().close(ignored);
    }
  });
  DialResult result =
      co_await dialAttempt(state, std::move(*parsed), std::move(headers), std::move(tls));
  // Covers the failure paths, which leave dialAttempt with the limit still running. After a
  // success this is a second call, so dismiss must tolerate being repeated.
  state->Limit->dismiss();
  co_return result;
}

}  // namespace engine::ws
