#include "relay/headers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

std::vector<std::string> names(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    out.push_back(h.Name);
  }
  return out;
}

TEST(HopByHop, StripsTokensListedInConnection) {
  struct Case {
    const char* What;
    HeaderList In;
    std::vector<std::string> Kept;
  };
  const std::vector<Case> cases = {
      {"listed names and the fixed set go",
       {{"Connection", "keep-alive, X-Trace-Id"},
        {"Keep-Alive", "timeout=5"},
        {"X-Trace-Id", "1"},
        {"Accept", "*/*"}},
       {"Accept"}},
      {"te in small letters is hop-by-hop", {{"te", "trailers"}, {"Accept", "x"}}, {"Accept"}},
      {"a lone comma removes only the fixed set",
       {{"Connection", ","}, {"Upgrade", "h2c"}, {"X-A", "1"}, {"Proxy-Authorization", "Basic x"}},
       {"X-A"}},
      {"pieces are trimmed of blanks and tabs, compared in canonical form",
       {{"Connection", " \tx-foo\t ,  X-BAR "}, {"X-Foo", "1"}, {"X-Bar", "2"}, {"X-Baz", "3"}},
       {"X-Baz"}},
      {"only the first Connection value is read",
       {{"Connection", "X-A"}, {"Connection", "X-B"}, {"X-A", "1"}, {"X-B", "2"}},
       {"X-B"}},
      {"no Connection header",
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X"}, {"X-C", "1"}},
       {"X-C"}},
      {"a listed name that is absent changes nothing",
       {{"Connection", "close"}, {"X-D", "1"}},
       {"X-D"}},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.In;
    stripHopByHopHeaders(headers);
    EXPECT_EQ(names(headers), c.Kept) << c.What;
  }
}

TEST(FlattenResponseHeaders, JoinsValuesAndSkipsHopByHop) {
  const HeaderList answer = {
      {"Content-Type", "text/plain"},
      {"Set-Cookie", "a=1"},
      {"Te", "trailers"},
      {"Upgrade", "h2c"},
      {"Keep-Alive", "timeout=5"},
      {"Connection", "X-Foo"},
      {"X-Foo", "bar"},
      {"Set-Cookie", "b=2"},
      {"set-cookie", "c=3"},
      {"X-Empty", ""},
  };
  const auto flat = flattenResponseHeaders(answer);
  const std::map<std::string, std::string> want = {
      {"Content-Type", "text/plain"},
      {"Set-Cookie", "a=1, b=2, c=3"},
      {"X-Empty", ""},
      // Named by the answer's own Connection header, but only the fixed names are left out.
      {"X-Foo", "bar"},
  };
  EXPECT_EQ(flat, want);
}

TEST(FlattenResponseHeaders, IteratesInByteOrder) {
  const auto flat = flattenResponseHeaders(
      {{"X-B", "1"}, {"Accept-Ranges", "bytes"}, {"X-A-B", "2"}, {"X-A", "3"}, {"Age", "4"}});
  std::vector<std::string> order;
  for (const auto& [name, value] : flat) {
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Accept-Ranges", "Age", "X-A", "X-A-B", "X-B"}));
}

TEST(IsBinaryContentType, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html; charset=utf-8", false},
      {"TEXT/PLAIN", false},
      {"text/anything", false},
      {"application/json", false},
      {"image/svg+xml", false},
      {"application/vnd.api+json", false},
      {"application/problem+xml", false},
      {"application/javascript", false},
      {"application/x-yaml", false},
      {"application/graphql", false},
      {"text/csv", false},
      {"application/csv", false},
      {"application/x-css", false},
      {"APPLICATION/XHTML+XML", false},
      {"application/octet-stream; name=data.json", false},
      {"application/JAVASCR\xC4\xB0PT", false},  // capital I with dot lowers to "i"
      {"application/octet-stream", true},
      {"image/png", true},
      {"application/x-www-form-urlencoded", true},
      {"application/ecmascript", true},
      {"multipart/form-data", true},
      {"", true},
      {" text/plain", true},
      {"texts/plain", true},
  };
  for (const auto& [type, binary] : cases) {
    EXPECT_EQ(isBinaryContentType(type), binary) << type;
  }
}

TEST(IsContentEncoded, Table) {
  const std::vector<std::pair<HeaderList, bool>> cases = {
      {{}, false},
      {{{"Content-Encoding", "identity"}}, false},
      {{{"Content-Encoding", "Identity"}}, false},
      {{{"Content-Encoding", ""}}, false},
      {{{"Content-Encoding", " identity , identity"}}, false},
      {{{"Content-Type", "text/plain"}, {"X-Content-Encoding", "gzip"}}, false},
      {{{"Content-Encoding", "gzip"}}, true},
      {{{"Content-Encoding", "deflate"}}, true},
      {{{"Content-Encoding", "br"}}, true},
      {{{"Content-Encoding", "zstd"}}, true},
      {{{"Content-Encoding", "x-unknown"}}, true},
      {{{"Content-Encoding", "identity, gzip"}}, true},
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "br"}}, true},
      {{{"content-encoding", "gzip"}}, true},
  };
  for (const auto& [headers, encoded] : cases) {
    EXPECT_EQ(isContentEncoded(headers), encoded)
        << (headers.empty() ? std::string() : headers.back().Value);
  }
}

TEST(IsBodyless, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET", true},   {"get", true},     {"Options", true}, {"HEAD", true},
      {"hEaD", true},  {"DELETE", false}, {"POST", false},   {"", false},
      {"GETX", false}, {" GET", false},   {"PATCH", false},  {"PUT", false},
  };
  for (const auto& [method, bodyless] : cases) {
    EXPECT_EQ(isBodyless(method), bodyless) << method;
  }
}

}  // namespace
}  // namespace engine
