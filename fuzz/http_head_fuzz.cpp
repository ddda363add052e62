// Fuzz target for the request head as the HTTP server reads it: the bytes go through the server's
// RequestParser with its limits (1 MiB head, no body limit, buffer body), then the
// target through splitTarget, cleanPath and redirectLocation, and the Host header through
// isLoopbackHost. Checked:
//  - a head parses, and parses the same, whether the bytes arrive at once or in small pieces, and
//    the parser never claims more bytes than it was given;
//  - a parsed head has a token method, a target without blanks or control bytes, token header
//    names, and values without CR, LF or NUL and without blanks at either end;
//  - an origin-form target splits into a path starting with '/' and the raw text after the
//    first '?'; path and query obey path_properties.hpp;
//  - a head that checkFraming admits has at most one Host line, and when it carries a
//    Transfer-Encoding the parser reads its body as chunked: no other reading of its length is
//    left, so no second request can hide in the body; a request line of HTTP/1.2 to 1.9, which
//    the parser refuses, parses as HTTP/1.1 once laterMinorVersionDigit's digit is rewritten;
//  - isLoopbackHost accepts exactly an empty Host and "localhost", "127.0.0.1" and "[::1]" in any
//    letter case, each optionally followed by ':' and digits.
#include "fuzz_support.hpp"
#include "http/framing.hpp"
#include "http/host_check.hpp"
#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "path_properties.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using engine::Header;
using engine::HeaderList;

constexpr std::uint32_t maxHeadBytes = 1024 * 1024;  // the server's head limit

struct Head {
  bool Complete = false;
  boost::system::error_code Error;
  std::string Method;
  std::string Target;
  unsigned Version = 0;
  bool Chunked = false;
  HeaderList Fields;

  bool operator==(const Head& o) const {
    return Complete == o.Complete && Error == o.Error && Method == o.Method && Target == o.Target &&
           Version == o.Version && Chunked == o.Chunked &&
           std::equal(Fields.begin(), Fields.end(), o.Fields.begin(), o.Fields.end(),
                      [](const Header& a, const Header& b) {
                        return a.Name == b.Name && a.Value == b.Value;
                      });
  }
};

/// Reads a head the way the server's read loop does: the parser is offered what has arrived and
/// not yet been consumed, `step` more bytes arrive each time it asks for more.
Head readHead(std::string_view bytes, std::size_t step) {
  engine::RequestParser parser;
  parser.header_limit(maxHeadBytes);
  parser.body_limit(boost::none);
  Head head;
  std::size_t consumed = 0;
  std::size_t arrived = std::min(step, bytes.size());
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    const std::size_t offered = arrived - consumed;
    const std::size_t used = parser.put(asio::const_buffer(bytes.data() + consumed, offered), ec);
    ENGINE_FUZZ_CHECK(used <= offered);
    consumed += used;
    if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser.is_header_done())) {
      if (arrived == bytes.size()) {
        head.Error = bhttp::error::need_more;  // the input ends inside the head
        return head;
      }
      arrived = std::min(arrived + step, bytes.size());
      continue;
    }
    if (ec) {
      head.Error = ec;
      return head;
    }
  }
  const auto& message = parser.get();
  head.Complete = true;
  head.Method = std::string(message.method_string());
  head.Target = std::string(message.target());
  head.Version = message.version();
  head.Chunked = parser.chunked();
  head.Fields = parser.Fields;
  return head;
}

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenByte);
}

bool isLoopbackReference(std::string_view host) {
  if (host.empty()) {
    return true;
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!std::string_view(lower).starts_with(name)) {
      continue;
    }
    const std::string_view rest = std::string_view(lower).substr(name.size());
    if (rest.empty()) {
      return true;
    }
    return rest.front() == ':' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

void checkHost(std::string_view host) {
  ENGINE_FUZZ_CHECK(engine::isLoopbackHost(host) == isLoopbackReference(host));
}

void checkHead(const Head& head) {
  ENGINE_FUZZ_CHECK(isToken(head.Method));
  ENGINE_FUZZ_CHECK(!head.Target.empty());
  for (char c : head.Target) {
    ENGINE_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  }
  for (const auto& field : head.Fields) {
    ENGINE_FUZZ_CHECK(isToken(field.Name));
    ENGINE_FUZZ_CHECK(field.Value.find_first_of(std::string_view("\r\n\0", 3)) ==
                      std::string::npos);
    if (!field.Value.empty()) {
      for (char end : {field.Value.front(), field.Value.back()}) {
        ENGINE_FUZZ_CHECK(end != ' ' && end != '\t');
      }
    }
  }
  checkHost(engine::headerValue(head.Fields, "Host"));
  if (!engine::checkFraming(head.Fields, head.Version >= 11 ? 11U : 10U)) {
    const auto count = [&](std::string_view name) {
      return std::count_if(head.Fields.begin(), head.Fields.end(),
                           [&](const Header& h) { return engine::equalsIgnoreCase(h.Name, name); });
    };
    ENGINE_FUZZ_CHECK(count("Host") <= 1);
    ENGINE_FUZZ_CHECK(count("Transfer-Encoding") == 0 || head.Chunked);
  }

  if (head.Target == "*") {
    return;  // answered by the router without a path
  }
  const auto split = engine::splitTarget(head.Target);
  if (!split) {
    return;  // answered with 400
  }
  const auto& [path, query] = *split;
  ENGINE_FUZZ_CHECK(!path.empty() && path.front() == '/');
  if (head.Target.front() == '/') {
    const std::size_t mark = head.Target.find('?');
    ENGINE_FUZZ_CHECK(query == (mark == std::string::npos ? "" : head.Target.substr(mark + 1)));
  }
  engine::fuzz::checkPathAndRedirect(path, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = engine::fuzz::asText(data, size);
  const Head whole = readHead(input, input.size());
  if (!input.empty()) {
    const std::size_t step = 1 + static_cast<unsigned char>(input.back()) % 16;
    // A head that is not whole or not valid may fail differently when it arrives in pieces
    // (Beast looks for the blank line first, so a head with bare line feeds waits for more
    // instead of failing), but a head that parses parses the same.
    const Head pieces = readHead(input, step);
    ENGINE_FUZZ_CHECK(pieces.Complete == whole.Complete);
    ENGINE_FUZZ_CHECK(!whole.Complete || pieces == whole);
  }
  if (whole.Complete) {
    checkHead(whole);
  } else if (whole.Error == bhttp::error::bad_version) {
    const std::size_t lineEnd = input.find("\r\n");
    if (lineEnd != std::string_view::npos) {
      if (auto digit = engine::laterMinorVersionDigit(input.substr(0, lineEnd))) {
        std::string rewritten(input);
        rewritten[*digit] = '1';
        const Head served = readHead(rewritten, rewritten.size());
        ENGINE_FUZZ_CHECK(!served.Complete || served.Version == 11);
        if (served.Complete) {
          checkHead(served);
        }
      }
    }
  }
  checkHost(input.substr(0, std::min<std::size_t>(input.size(), 64)));
  return 0;
}
