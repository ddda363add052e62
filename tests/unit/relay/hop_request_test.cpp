#include "relay/hop_request.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

std::string joined(const CurlHeaderLines& lines) {
  std::string out;
  for (const auto& l : lines.Lines) {
    out += l + "|";
  }
  return out;
}

TEST(HopHeaders, LinesHandedToCurl) {
  struct Case {
    const char* Name;
    HeaderList Headers;
    bool Body;
    const char* Want;
  };
  const std::string ua = "User-Agent: " + std::string(defaultUserAgent) + "|";
  const Case cases[] = {
      {"defaults suppressed", {}, false, ""},
      {"page Accept and Expect kept",
       {{"Accept", "text/html"}, {"Expect", "100-continue"}},
       false,
       "Accept: text/html|Expect: 100-continue|"},
      {"host and length never sent as given",
       {{"Host", "evil.test"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
       true,
       ""},
      {"page Content-Type kept with a body",
       {{"Content-Type", "text/plain"}},
       true,
       "Content-Type: text/plain|"},
      {"empty value sent empty", {{"X-Empty", ""}}, false, "X-Empty;|"},
      {"empty user agent sends none", {{"User-Agent", ""}}, false, "<no-ua>"},
      {"page user agent", {{"User-Agent", "mine/1"}}, false, "<page-ua>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HopRequest request;
    request.Method = "POST";
    request.Headers = c.Headers;
    if (c.Body) {
      request.Body = std::make_shared<const std::string>("x");
    }
    auto lines = curlHeaderLines(request, false);
    ASSERT_EQ(lines.Error, "");
    std::string want = c.Want;
    std::string tail = std::string("Accept:|Expect:|") + (c.Body ? "Content-Type:|" : "");
    if (want == "<no-ua>") {
      want = "";
      tail = "Accept:|Expect:|";
    } else if (want == "<page-ua>") {
      want = "User-Agent: mine/1|";
      tail = "Accept:|Expect:|";
    } else {
      tail = ua + tail;
    }
    // Suppression entries are not repeated for headers the page set.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (want.find(std::string(name) + ": ") != std::string::npos) {
        auto pos = tail.find(std::string(name) + ":|");
        tail.erase(pos, std::string(name).size() + 2);
      }
    }
    EXPECT_EQ(joined(lines), want + tail);
  }
}

TEST(HopHeaders, RefusesInjectedLinesAndBadNames) {
  HopRequest request;
  request.Method = "GET";
  request.Headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_EQ(curlHeaderLines(request, false).Error,
            "net/http: invalid header field value for \"X-A\"");
  request.Headers = {{"Bad Name", "1"}};
  EXPECT_EQ(curlHeaderLines(request, false).Error,
            "net/http: invalid header field name \"Bad Name\"");
  request.Headers = {{"X-Tab", "a\tb"}};
  EXPECT_EQ(curlHeaderLines(request, false).Error, "");
}

TEST(HopHeaders, HostHeaderOfAServerNameReplacesThePages) {
  HopRequest request;
  request.Method = "GET";
  request.Headers = {{"Host", "evil.test"}, {"Accept", "*/*"}};
  request.HostHeader = "10.0.0.5:8443";
  auto lines = curlHeaderLines(request, false);
  ASSERT_EQ(lines.Error, "");
  EXPECT_EQ(joined(lines), "Accept: */*|Host: 10.0.0.5:8443|User-Agent: " +
                               std::string(defaultUserAgent) + "|Expect:|");
}

TEST(HopHeaders, GzipOnlyWhenThePageLeftEncodingAndRangeAlone) {
  EXPECT_TRUE(requestsGzip("GET", {}));
  // An empty "Accept-Encoding" is the page's own and goes out as it is.
  EXPECT_FALSE(requestsGzip("POST", {{"Accept-Encoding", ""}}));
  EXPECT_FALSE(requestsGzip("HEAD", {}));
  EXPECT_FALSE(requestsGzip("GET", {{"Accept-Encoding", "br"}}));
  EXPECT_FALSE(requestsGzip("GET", {{"Range", "bytes=0-1"}}));
  EXPECT_TRUE(requestsGzip("head", {}));  // only the exact method HEAD has no body
}

}  // namespace
}  // namespace engine
