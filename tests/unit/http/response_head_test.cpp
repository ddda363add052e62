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
  return {.Status = status, .Version = version, .IsHead = isHead, .BodyLength = bodyLength,
          .Close = close, .Date = date};
}

TEST(BuildResponseHead, StatusFramingAndConnection) {
  struct Case {
    const char* Name;
    HeaderList Headers;
    ResponseHeadInput Input;
    std::string Text;
    bool HasBody;
    bool Chunked;
    bool Close;
  };
  const std::string dateLine = "Date: " + std::string(date) + "\r\n";
  const HeaderList json{{"Content-Type", "application/json"}};
  const auto cases = std::to_array<Case>({
      {"status never set: 200 with the body's length", json, input(0, 11, 5),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + dateLine +
           "Content-Length: 5\r\n\r\n",
       true, false, false},
      {"empty body still has a length", {}, input(404, 11, 0),
       "HTTP/1.1 404 Not Found\r\n" + dateLine + "Content-Length: 0\r\n\r\n", true, false, false},
      {"a status without a known reason", {}, input(299, 11, 0),
       "HTTP/1.1 299 <unknown-status>\r\n" + dateLine + "Content-Length: 0\r\n\r\n", true, false,
       false},
      {"the handler's framing lines are the server's to write",
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
       input(200, 11, 2),
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n" + dateLine + "Content-Length: 2\r\n\r\n", true, false,
       false},
      {"the handler's Date line is kept, in its place",
       {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"X-A", "1"}}, input(200, 11, 0),
       "HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\nX-A: 1\r\n"
       "Content-Length: 0\r\n\r\n",
       true, false, false},
      {"the handler's Connection: close closes", {{"Connection", "Close"}}, input(200, 11, 0),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\nConnection: close\r\n\r\n", true,
       false, true},
      {"the handler's Connection: keep-alive is repeated on HTTP/1.1",
       {{"connection", "Keep-Alive"}}, input(200, 11, 0),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true, false, false},
      {"any other Connection value is dropped", {{"Connection", "upgrade"}}, input(200, 11, 0),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\n\r\n", true, false, false},
      {"close wins over keep-alive", {{"Connection", "keep-alive"}}, input(200, 11, 0, false, true),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\nConnection: close\r\n\r\n", true,
       false, true},
      {"streamed on HTTP/1.1: chunked", {}, input(200, 11, std::nullopt),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Transfer-Encoding: chunked\r\n\r\n", true, true, false},
      {"streamed on HTTP/1.0: the end of the connection ends the body", {},
       input(200, 10, std::nullopt), "HTTP/1.0 200 OK\r\n" + dateLine + "\r\n", true, false, true},
      {"HTTP/1.0 kept open says so", {}, input(200, 10, 3),
       "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n",
       true, false, false},
      {"HTTP/1.0 closing says nothing", {}, input(200, 10, 3, false, true),
       "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 3\r\n\r\n", true, false, true},
      {"HEAD: the length a GET would get, no body", {}, input(200, 11, 7, true),
       "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 7\r\n\r\n", false, false, false},
      {"HEAD streamed: neither length nor chunking", {}, input(200, 11, std::nullopt, true),
       "HTTP/1.1 200 OK\r\n" + dateLine + "\r\n", false, false, false},
      {"HEAD streamed on HTTP/1.0 closes", {}, input(200, 10, std::nullopt, true),
       "HTTP/1.0 200 OK\r\n" + dateLine + "\r\n", false, false, true},
      {"204: no framing at all", {{"Content-Length", "4"}}, input(204, 11, 4),
       "HTTP/1.1 204 No Content\r\n" + dateLine + "\r\n", false, false, false},
      {"304 streamed: not chunked", {}, input(304, 11, std::nullopt),
       "HTTP/1.1 304 Not Modified\r\n" + dateLine + "\r\n", false, false, false},
      {"1xx", {}, input(101, 11, 0), "HTTP/1.1 101 Switching Protocols\r\n" + dateLine + "\r\n",
       false, false, false},
  });
  for (const auto& c : cases) {
    const ResponseHead head = buildResponseHead(c.Headers, c.Input);
    EXPECT_EQ(head.Text, c.Text) << c.Name;
    EXPECT_EQ(head.Status, c.Input.Status == 0 ? 200 : c.Input.Status) << c.Name;
    EXPECT_EQ(head.HasBody, c.HasBody) << c.Name;
    EXPECT_EQ(head.Chunked, c.Chunked) << c.Name;
    EXPECT_EQ(head.Close, c.Close) << c.Name;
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
