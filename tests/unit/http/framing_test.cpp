/*
 * Tests which transfer codings and Host lines let a request through, and where a request line
 * names a later HTTP/1 minor version. checkFraming gives nothing for an admitted request, or a
 * refusal whose status is 400 or 501. laterMinorVersionDigit gives the index of the digit, or
 * nothing.
 */
#include "http/framing.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(CheckFraming, TransferCodingsAndHostLines) {
  struct Case {
    const char* Name;
    HeaderList Headers;
    unsigned Version;
    int Status;  // 0: admitted
  };
  const HeaderList host{{"Host", "localhost"}};
  // Starts from one Host line, so a case that adds another Host has two of them.
  auto with = [&](std::initializer_list<Header> more) {
    HeaderList headers = host;
    headers.insert(headers.end(), more);
    return headers;
  };
  // Transfer-Encoding lines are read together as one list. If a single chunked ends the list after
  // another coding, as in "gzip, chunked", the status is 501; if chunked is absent, repeated or
  // not last, it is 400.
  const auto cases = std::to_array<Case>({
      {"no coding", with({{"Content-Length", "5"}}), 11, 0},
      {"chunked", with({{"Transfer-Encoding", "chunked"}}), 11, 0},
      {"chunked in any case, with blanks", with({{"transfer-encoding", " Chunked\t"}}), 11, 0},
      {"empty list elements", with({{"Transfer-Encoding", ", chunked,"}}), 11, 0},
      {"no Host at all", {}, 10, 0},
      {"gzip: the body length is unknown", with({{"Transfer-Encoding", "gzip"}}), 11, 400},
      {"identity", with({{"Transfer-Encoding", "identity"}}), 11, 400},
      {"empty value", with({{"Transfer-Encoding", ""}}), 11, 400},
      {"chunked not last", with({{"Transfer-Encoding", "chunked, gzip"}}), 11, 400},
      {"chunked twice", with({{"Transfer-Encoding", "chunked, chunked"}}), 11, 400},
      {"chunked twice over two lines",
       with({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), 11, 400},
      {"on HTTP/1.0", with({{"Transfer-Encoding", "chunked"}}), 10, 400},
      {"gzip then chunked", with({{"Transfer-Encoding", "gzip, chunked"}}), 11, 501},
      {"over two lines", with({{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}),
       11, 501},
      {"a coding with parameters", with({{"Transfer-Encoding", "x-custom;q=1, chunked"}}), 11, 501},
      {"two Host lines", with({{"host", "localhost"}}), 11, 400},
      {"two Host lines, HTTP/1.0", with({{"Host", "evil.example"}}), 10, 400},
  });
  for (const auto& c : cases) {
    const auto refusal = checkFraming(c.Headers, c.Version);
    EXPECT_EQ(refusal ? refusal->Status : 0, c.Status) << c.Name;
  }
}

TEST(LaterMinorVersionDigit, OnlyHTTP12To19) {
  struct Case {
    std::string_view Line;
    std::optional<std::size_t> Digit;
  };
  // The index counts from zero over the whole line: in "GET / HTTP/1.2" the version starts at 6
  // and its last digit is at 13. A version without a blank before it does not count.
  const auto cases = std::to_array<Case>({
      {"GET / HTTP/1.2", 13},
      {"GET /health HTTP/1.9", 19},
      {"GET / HTTP/1.1", std::nullopt},
      {"GET / HTTP/1.0", std::nullopt},
      {"GET / HTTP/2.0", std::nullopt},
      {"GET / HTTP/1.a", std::nullopt},
      {"GET / XTTP/1.2", std::nullopt},
      {"GET /HTTP/1.2", std::nullopt},
      {"HTTP/1.2", std::nullopt},
      {"", std::nullopt},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(laterMinorVersionDigit(c.Line), c.Digit) << c.Line;
  }
}

}  // namespace
}  // namespace engine
