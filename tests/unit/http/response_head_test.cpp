#include "http/response_head.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

constexpr std::string_view date = "Thu, 01 Jan 1970 00:00:00 GMT";

ResponseHeadInput input(int status, unsigned version, std::optional<std::size_t> bodyLength,
                        bool isHead = false, bool close = false) {
  return {.Status = status,
          .Version = version,
          .IsHead = isHead,
          .BodyLength = bodyLength,
          .Close = close,
          .Date = date};
}

TEST(BuildResponseHead, StatusFramingAndConnection) {
  /// What the head promised besides its text ("plain": the body as it is, not chunked).
  struct Promise {
    bool HasBody;
    bool Chunked;
    bool Close;
  };
  struct Case {
    const char* Name;
    HeaderList Headers;
    ResponseHeadInput Input;
    std::string Text;
    Promise Want;
  };
  constexpr Promise plain{true, false, false};
  constexpr Promise plainThenClose{true, false, true};
  constexpr Promise chunked{true, true, false};
  constexpr Promise bodyless{false, false, false};
  constexpr Promise bodylessThenClose{false, false, true};
  const HeaderList noHeaders;
  const std::string dateLine = "Date: " + std::string(date) + "\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string okDated = ok + dateLine;
  const auto cases = std::to_array<Case>({
      {"status never set: 200 with the body's length",
       {{"Content-Type", "application/json"}},
       input(0, 11, 5),
       ok + "Content-Type: application/json\r\n" + dateLine + "Content-Length: 5\r\n\r\n",
       plain},
      {"an empty body still has a length", noHeaders, input(404, 11, 0),
       "HTTP/1.1 404 Not Found\r\n" + dateLine + "Content-Length: 0\r\n\r\n", plain},
      {"a status without a known reason", noHeaders, input(299, 11, 0),
       "HTTP/1.1 299 <unknown-status>\r\n" + dateLine + "Content-Length: 0\r\n\r\n", plain},
      {"the handler's framing lines are the server's to write",
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
       input(200, 11, 2),
       ok + "X-A: 1\r\n" + dateLine + "Content-Length: 2\r\n\r\n",
       plain},
      {"the handler's Date line is kept, in its place",
       {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"X-A", "1"}},
       input(200, 11, 0),
       ok + "date: Mon, 01 Jan 2024 00:00:00 GMT\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n",
       plain},
      {"the handler's Connection: close closes",
       {{"Connection", "Close"}},
       input(200, 11, 0),
       okDated + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       plainThenClose},
      {"the handler's keep-alive is repeated on HTTP/1.1",
       {{"connection", "Keep-Alive"}},
       input(200, 11, 0),
       okDated + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       plain},
      {"any other Connection value is dropped",
       {{"Connection", "upgrade"}},
       input(200, 11, 0),
       okDated + "Content-Length: 0\r\n\r\n",
       plain},
      {"closing wins over the handler's keep-alive",
       {{"Connection", "keep-alive"}},
       input(200, 11, 0, false, true),
       okDated + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       plainThenClose},
      {"streamed on HTTP/1.1: chunked", noHeaders, input(200, 11, std::nullopt),
       okDated + "Transfer-Encoding: chunked\r\n\r\n", chunked},
      {"streamed on HTTP/1.0: the end of the connection ends the body", noHeaders,
       input(200, 10, std::nullopt), "HTTP/1.0 200 OK\r\n" + dateLine + "\r\n", plainThenClose},
      {"HTTP/1.0 kept open says so", noHeaders, input(200, 10, 3),
       "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n",
       plain},
      {"HTTP/1.0 closing says nothing", noHeaders, input(200, 10, 3, false, true),
       "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 3\r\n\r\n", plainThenClose},
      {"HEAD: the length a GET would get, no body", noHeaders, input(200, 11, 7, true),
       okDated + "Content-Length: 7\r\n\r\n", bodyless},
      {"HEAD streamed: neither length nor chunking", noHeaders, input(200, 11, std::nullopt, true),
       okDated + "\r\n", bodyless},
      {"HEAD streamed on HTTP/1.0 closes", noHeaders, input(200, 10, std::nullopt, true),
       "HTTP/1.0 200 OK\r\n" + dateLine + "\r\n", bodylessThenClose},
      {"204: no framing at all",
       {{"Content-Length", "4"}},
       input(204, 11, 4),
       "HTTP/1.1 204 No Content\r\n" + dateLine + "\r\n",
       bodyless},
      {"304 streamed: not chunked", noHeaders, input(304, 11, std::nullopt),
       "HTTP/1.1 304 Not Modified\r\n" + dateLine + "\r\n", bodyless},
      {"1xx", noHeaders, input(101, 11, 0),
       "HTTP/1.1 101 Switching Protocols\r\n" + dateLine + "\r\n", bodyless},
  });
  for (const auto& c : cases) {
    const ResponseHead head = buildResponseHead(c.Headers, c.Input);
    EXPECT_EQ(head.Text, c.Text) << c.Name;
    EXPECT_EQ(head.Status, c.Input.Status == 0 ? 200 : c.Input.Status) << c.Name;
    EXPECT_EQ(head.HasBody, c.Want.HasBody) << c.Name;
    EXPECT_EQ(head.Chunked, c.Want.Chunked) << c.Name;
    EXPECT_EQ(head.Close, c.Want.Close) << c.Name;
  }
}

TEST(ClosingAnswer, TheRefusalsTheServerSends) {
  struct Case {
    int Status;
    std::string_view Text;
    std::string_view Answer;
  };
  const auto cases = std::to_array<Case>({
      {431, "431 Request Header Fields Too Large",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
      {400, "400 Bad Request",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {501, "501 Not Implemented: unsupported transfer coding",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n501 Not Implemented: unsupported transfer coding"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(closingAnswer(c.Status, c.Text), c.Answer) << c.Status;
  }
}

TEST(HTTPDate, FormatsInGMT) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1797312124), "Tue, 15 Dec 2026 05:22:04 GMT");
  EXPECT_EQ(httpDate(1797312124), "Tue, 15 Dec 2026 05:22:04 GMT");  // from the cache
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace engine
