#include "http/connection.hpp"

#include "asio/token.hpp"
#include "engine/live_tasks.hpp"
#include "http/answer_writer.hpp"
#include "http/framing.hpp"
#include "http/inbound_request.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "log/logger.hpp"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto newConnectionGrace = std::chrono::seconds(5);
constexpr auto lingerTime = std::chrono::seconds(1);

/// A head that could not be read because the page went away or took too long: no answer.
bool isQuietEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

/// Applies the rules a head must pass before routing, and fills the request's Path and RawQuery.
/// Returns the answer that refuses the head, or nullopt to route it.
std::optional<std::string> admitHead(Request& request) {
  if (auto refusal = checkFraming(request.Headers, request.Version)) {
    return closingAnswer(refusal->Status, refusal->Text);
  }
  if (request.Target == "*") {
    return std::nullopt;
  }
  auto split = splitTarget(request.Target);
  if (!split) {
    return closingAnswer(400, "400 Bad Request: malformed request target");
  }
  request.Path = std::move(split->first);
  request.RawQuery = std::move(split->second);
  return std::nullopt;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
    : Server(std::move(state)), Io(std::move(socket)) {
  std::lock_guard lock(Server->Mutex);
  Server->Connections.insert(this);
}

Connection::~Connection() {
  forget();
}

// ----- Session -----
asio::awaitable<void> Connection::run() {
  LiveTask task;
  const InboundRequest::Hooks hooks{.BodyRead = [this] { watchPeer(); },
                                    .TakingOver = [this] { leaveServer(); }};
  for (bool first = true; !Io.Closed; first = false) {
    // Read the head.
    if (!co_await waitForRequestStart(first)) {
      break;
    }
    Exchange.emplace(first ? Created + Server->Limits.ReadTimeout
                           : Clock::now() + Server->Limits.ReadTimeout);
    std::optional<RequestParser> parser;
    if (!co_await readHead(parser)) {
      break;
    }
    Exchange->WriteDeadline = Clock::now() + Server->Limits.WriteTimeout;
    InboundRequest request(Io, *Exchange, *parser, hooks);
    if (auto refusal = admitHead(request)) {
      co_await writeRaw(*refusal);
      break;
    }
    if (!parser->keep_alive()) {
      Exchange->CloseAfter = true;
    }
    request.noteBodyless();

    // Route: the handler answers through the writer.
    AnswerWriter writer(Io, *Exchange, request.Version, request.Method == "HEAD",
                        Server->ShuttingDown);
    InHandler = true;
    co_await Server->Handler(writer, request);
    InHandler = false;
    Watch.stop();
    Exchange->Done.fire();
    if (Io.TakenOver) {
      co_return;
    }

    // Complete the answer.
    // A body left unread is skipped, so that the next request can be read; but the body of a
    // refused request is not waited for: the connection closes after the refusal instead.
    // Only a body left unread is worth the call: the task's frame holds the 16 KiB scratch.
    if (request.hasUnreadBody()) {
      if (request.isBodyRefused()) {
        Exchange->CloseAfter = true;
        LingerBeforeClose = true;
      } else if (!Exchange->CloseAfter) {
        co_await request.discardBody();
      }
    }
    co_await writer.finish();

    // Keep alive or close.
    if (Exchange->CloseAfter || Server->ShuttingDown.load()) {
      break;
    }
  }
  if (LingerBeforeClose) {
    co_await lingerBeforeClose();
  }
  Io.close();
  forget();
}

/// The page may still be sending the body that was refused unread. Closing a socket with unread
/// bytes in it resets the connection, and a reset can destroy the answer before the page reads
/// it; so the engine ends its side first and reads and drops what still comes, until the page
/// closes its side or a second passes.
asio::awaitable<void> Connection::lingerBeforeClose() {
  if (!Io.isOpen()) {
    co_return;
  }
  error_code ignored;
  Io.Stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  Io.Stream.expires_after(lingerTime);
  std::array<char, 16384> scratch{};
  for (;;) {
    auto [ec, n] = co_await Io.Stream.async_read_some(asio::buffer(scratch), token);
    (void)n;
    if (ec) {
      co_return;
    }
  }
}

void Connection::fail(const std::exception_ptr& failure) {
  logServerMessage(
      std::string(InHandler ? "http: panic serving request: " : "http: connection failed: ") +
      describe(failure));
  InHandler = false;
  Watch.stop();
  if (Exchange) {
    Exchange->Done.fire();
  }
  Io.close();
  forget();
}

asio::awaitable<bool> Connection::waitForRequestStart(bool first) {
  if (Io.Buffer.size() > 0) {
    State = ConnState::Active;
    co_return true;
  }
  State = first ? ConnState::New : ConnState::Idle;
  if (!first && (Server->ShuttingDown.load() || Io.PeerEnded)) {
    co_return false;
  }
  Io.Stream.expires_after(first ? Server->Limits.ReadTimeout : Server->Limits.IdleTimeout);
  auto [ec, n] = co_await Io.Stream.async_read_some(Io.Buffer.prepare(4096), token);
  if (ec || n == 0) {
    co_return false;
  }
  Io.Buffer.commit(n);
  State = ConnState::Active;
  co_return true;
}

/// Reads the next request head into `parser`. A head that is too large or malformed gets its
/// refusal here; false then, and when the page went away or took too long.
asio::awaitable<bool> Connection::readHead(std::optional<RequestParser>& parser) {
  auto freshParser = [&] {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(Server->Limits.MaxHeadBytes));
    parser->body_limit(boost::none);
  };
  freshParser();
  Io.Stream.expires_at(Exchange->ReadDeadline);
  auto [ec, n] = co_await bhttp::async_read_header(Io.Stream, Io.Buffer, *parser, token);
  (void)n;
  if (ec == bhttp::error::bad_version && serveLaterMinorVersionAsHTTP11()) {
    freshParser();
    std::tie(ec, n) = co_await bhttp::async_read_header(Io.Stream, Io.Buffer, *parser, token);
  }
  if (!ec) {
    co_return true;
  }
  if (ec == bhttp::error::header_limit) {
    co_await writeRaw(closingAnswer(431, "431 Request Header Fields Too Large"));
  } else if (!isQuietEnd(ec)) {
    co_await writeRaw(closingAnswer(400, "400 Bad Request"));
  }
  co_return false;
}

/// A request line of HTTP/1.2 to 1.9 is served as HTTP/1.1; the parser refuses every version
/// but 1.0 and 1.1 and leaves the head it refused in the buffer, so the version digit is
/// rewritten there and the head parsed again. False when the line is no such line.
bool Connection::serveLaterMinorVersionAsHTTP11() {
  auto data = Io.Buffer.data();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return false;
  }
  auto digit = laterMinorVersionDigit(head.substr(0, lineEnd));
  if (!digit) {
    return false;
  }
  static_cast<char*>(data.data())[*digit] = '1';
  return true;
}

/// Writes an answer that ends the connection, within the write time-out from now.
asio::awaitable<void> Connection::writeRaw(std::string_view text) {
  Io.Stream.expires_at(Clock::now() + Server->Limits.WriteTimeout);
  co_await asio::async_write(Io.Stream, asio::buffer(text), token);
}

// ----- The page going away -----
void Connection::watchPeer() {
  if (!Io.isOpen()) {
    return;
  }
  Watch.start(Io.Stream.socket(),
              [self = shared_from_this()](bool current) { self->peerEnded(current); });
}

void Connection::peerEnded(bool current) {
  // The page closed, half-closed or reset its connection. Asio takes an end seen here as the
  // socket's last word and would not try a later read at once, so the session must not wait for
  // another request either.
  Io.PeerEnded = true;
  if (current) {
    Exchange->fail();
  } else if (State.load() == ConnState::Idle) {
    Io.close();  // the answer is out and the session waits in vain: end it
  }
}

void Connection::leaveServer() {
  Watch.stop();
  forget();
}

void Connection::forget() {
  if (!Listed) {
    return;
  }
  Listed = false;
  std::lock_guard lock(Server->Mutex);
  Server->Connections.erase(this);
}

bool Connection::closeIfIdle() {
  ConnState state = State.load();
  bool oldNew = state == ConnState::New && Clock::now() - Created > newConnectionGrace;
  if (state != ConnState::Idle && !oldNew) {
    return false;
  }
  closeWhileWaiting();
  return true;
}

bool Connection::isWaitingForRequest() const {
  ConnState state = State.load();
  return (state == ConnState::Idle || state == ConnState::New) && !CloseAsked.load();
}

void Connection::closeWhileWaiting() {
  auto self = weak_from_this().lock();
  if (!self) {
    return;  // already on its way out
  }
  CloseAsked.store(true);
  asio::post(Io.Stream.get_executor(), [self] {
    ConnState now = self->State.load();
    if (now == ConnState::Idle || now == ConnState::New) {
      self->Io.close();
    } else {
      self->CloseAsked.store(false);  // a request came first: it is served
    }
  });
}

}  // namespace engine
