#include "relay/exchange_outcome.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ClientErrors, OpWordAndPasswordRedaction) {
  EXPECT_EQ(errorOp(""), "Get");
  EXPECT_EQ(errorOp("POST"), "Post");
  EXPECT_EQ(errorOp("delete"), "delete");
  EXPECT_EQ(clientErrorText(clientError("PUT", "http://u:secret@a.test/", "boom")),
            "Put \"http://u:***@a.test/\": boom");
}

TEST(ClientErrors, TextOfEachError) {
  struct Case {
    const char* Method;
    const char* URL;
    const char* Reason;
    const char* Want;
  };
  const Case cases[] = {
      {"GET", "http://a.test/x", "timeout awaiting response headers",
       R"(Get "http://a.test/x": timeout awaiting response headers)"},
      {"", "ftp://a.test/", R"(unsupported protocol scheme "ftp")",
       R"(Get "ftp://a.test/": unsupported protocol scheme "ftp")"},
      {"pATCH", "http://a.test/", "r", R"(patch "http://a.test/": r)"},
      {"M-SEARCH", "http://a.test/", "r", R"(M-search "http://a.test/": r)"},
      // The URL as given, quotes and backslashes escaped; a user without password stays.
      {"GET", R"(http://a.test/"q"\)", "r", R"(Get "http://a.test/\"q\"\\": r)"},
      {"GET", "http://user@a.test/", "r", R"(Get "http://user@a.test/": r)"},
      {"GET", "http://a.test/?k=s3cret", "", R"(Get "http://a.test/?k=s3cret": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    ClientError error = clientError(c.Method, c.URL, c.Reason);
    EXPECT_EQ(error.URL, c.URL);
    EXPECT_EQ(error.Reason, c.Reason);
    EXPECT_EQ(clientErrorText(error), c.Want);
  }
}

}  // namespace
}  // namespace engine
