#pragma once
// The head of an answer the HTTP server writes: status line, header lines, how the body is framed
// (Content-Length, chunked, or the end of the connection) and whether the connection stays open
// after it. Pure, no I/O: the response writer decides when the head goes out, this decides what
// it says.
#include "http/message.hpp"

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// What the head of one answer depends on besides the handler's headers.
struct ResponseHeadInput {
  int Status = 0;         ///< as the handler set it; 0 (never set) answers 200
  unsigned Version = 11;  ///< of the request: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool IsHead = false;    ///< the answer to a HEAD request: the head says what a GET would get
  /// The whole body when it is known before the head goes out (the handler returned without a
  /// flush): sent with a Content-Length. Nullopt when the head goes out first and the body
  /// follows piece by piece (after a flush).
  std::optional<std::size_t> BodyLength;
  /// The connection is already due to close after this answer: the request asked for it, its
  /// body was too large or failed, or the server is shutting down.
  bool Close = false;
  std::string_view Date;  ///< value of the Date line when the handler set none (httpDate())
};

/// A head ready to send, and what it promised about the body and the connection.
struct ResponseHead {
  std::string Text;      ///< status line, header lines and the empty line
  int Status = 200;      ///< the status sent
  bool HasBody = false;  ///< body bytes go out at all: not for HEAD, 1xx, 204 and 304
  bool Chunked = false;  ///< the body goes out in chunked transfer coding
  bool Close = false;    ///< the connection closes after this answer
};

/// Builds the head of an answer from the handler's `headers`. The handler's Content-Length,
/// Transfer-Encoding and Connection lines are left out: the server frames the body and decides
/// the connection itself. A handler's "Connection: close" closes the connection, and its
/// "Connection: keep-alive" is repeated on HTTP/1.1. A body of unknown length is chunked on
/// HTTP/1.1 and ends with the connection on HTTP/1.0. "Connection: close" is written on HTTP/1.1
/// when the connection closes, "Connection: keep-alive" on HTTP/1.0 when it stays open.
ResponseHead buildResponseHead(const HeaderList& headers, const ResponseHeadInput& input);

/// True for the statuses whose answers carry no body: 1xx, 204 and 304.
bool isBodyForbidden(int status);

/// The whole answer, head and plain-text body `text`, that refuses a request the server cannot
/// route (a head too large, malformed or badly framed); the connection closes after it.
std::string closingAnswer(int status, std::string_view text);

/// `now` as a Date value ("Tue, 15 Dec 2026 05:22:04 GMT"). The text is formatted once per second
/// and thread; the view stays valid until the next call on the same thread.
std::string_view httpDate(std::time_t now);

}  // namespace engine
