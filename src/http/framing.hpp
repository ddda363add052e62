#pragma once
// Rules for the framing of an inbound request head that the server applies before routing: the
// transfer codings it can read and the single Host line (RFC 9112 sections 3.2, 6.1 and 6.3),
// and the later HTTP/1 minor versions it serves as HTTP/1.1 (RFC 9110 section 2.5). A head that
// breaks a rule could be read in two ways, one of them hiding a second request in the body
// (request smuggling), so it is refused and its connection closed. Pure, no I/O.
#include "http/message.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace engine {

/// The refusal of a request head: the status and the text of the answer.
struct FramingRefusal {
  int Status;
  std::string_view Text;
};

/// Checks the framing headers of a request head with HTTP version `version` (10, 11). Refused:
/// a Transfer-Encoding on an HTTP/1.0 request, one whose final coding is not "chunked", or one
/// that applies "chunked" more than once (400); one with any other coding, which the server
/// cannot undo (501); more than one Host line (400). Nullopt when the head may be routed.
std::optional<FramingRefusal> checkFraming(const HeaderList& headers, unsigned version);

/// For a request line ("GET / HTTP/1.2", without its line end) of HTTP/1.2 to HTTP/1.9: the
/// position of the minor version digit, which the server rewrites to 1 before parsing. Nullopt
/// for every other line.
std::optional<std::size_t> laterMinorVersionDigit(std::string_view requestLine);

}  // namespace engine
