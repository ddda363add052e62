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

TEST(ClientErrors, QuotingTheURLAsThePageGaveIt) {
  const char* sent = "http://a.test/x?b=2&k=s3cret";
  const char* page = "http://a.test/x?b=2";
  struct Case {
    const char* URL;  // the URL the error quotes
    const char* Reason;
    const char* Want;  // the text logged
  };
  const Case cases[] = {
      {sent, "boom", R"(Post "http://a.test/x?b=2": boom)"},
      {"http://a.test/y", "boom", R"(Post "http://a.test/y": boom)"},
      // A redirect's URL that holds the URL sent, and a reason that quotes it.
      {"http://a.test/x?b=2&k=s3cret&more=1", "boom", R"(Post "http://a.test/x?b=2&more=1": boom)"},
      {"http://a.test/z", R"(parse "http://a.test/x?b=2&k=s3cret#%zz": bad)",
       R"(Post "http://a.test/z": parse "http://a.test/x?b=2#%zz": bad)"},
      {page, "boom", R"(Post "http://a.test/x?b=2": boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    ClientError error = quotingURLAs(clientError("POST", c.URL, c.Reason), sent, page);
    EXPECT_EQ(clientErrorText(error), c.Want);
  }
  // Nothing to replace when the page's URL was sent as it is, or nothing was sent.
  EXPECT_EQ(quotingURLAs(clientError("GET", page, "r"), page, page).URL, page);
  EXPECT_EQ(quotingURLAs(clientError("GET", "http://p/", "r"), "", "x").URL, "http://p/");
  // A password in the URL is still hidden.
  EXPECT_EQ(clientErrorText(quotingURLAs(clientError("GET", "http://u:pw@a.test/?k=1", "r"),
                                         "http://u:pw@a.test/?k=1", "http://u:pw@a.test/")),
            R"(Get "http://u:***@a.test/": r)");
}

}  // namespace
}  // namespace engine
