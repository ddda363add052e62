/*
 * Tests how a comma-separated origin setting becomes a policy, how that policy judges a request's
 * Origin header, and which response headers follow from it. The setting goes through
 * parseOriginPolicy, which yields an allow-all flag or a list of origins; isOriginAllowed and
 * applyCORSHeaders then look for the request's origin in that list, byte for byte. Under a list, a
 * missing or empty Origin is allowed but gets no Access-Control-Allow-Origin line. Expected
 * headers are compared as text lines, so their order counts as well as their values.
 */
#include "http/cors.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

constexpr std::string_view twoOrigins = "http://a.test, http://b.test";

// nullopt leaves the Origin header out altogether, while an empty string sends it with an empty
// value, so the tables can cover both cases.
HeaderList withOrigin(std::optional<std::string> origin) {
  HeaderList headers{{"Host", "127.0.0.1:10533"}};
  if (origin) {
    headers.push_back({"Origin", *origin});
  }
  return headers;
}

// Clean-up applies to the entries of the setting: blanks around them go, including non-ASCII ones,
// and so do empty entries between commas. AllowAll is decided on the raw setting, before any
// trimming, which is why " * " ends up as a plain list entry.
TEST(ParseOriginPolicy, StarOrTrimmedListWithoutEmptyEntries) {
  struct Case {
    std::string_view Setting;
    bool AllowAll;
    std::vector<std::string> Origins;
  };
  const auto cases = std::to_array<Case>({
      {"*", true, {}},
      {twoOrigins, false, {"http://a.test", "http://b.test"}},
      {" http://a.test ,\thttp://b.test\n", false, {"http://a.test", "http://b.test"}},
      {",,http://a.test,, ,", false, {"http://a.test"}},
      {"\u00A0http://a.test\u3000", false, {"http://a.test"}},
      {" * ", false, {"*"}},  // only the exact setting "*" means every origin
      {"*,http://a.test", false, {"*", "http://a.test"}},
      {"", false, {}},
      // Entries are read as browsers write origins.
      {"HTTP://A.test/, http://b.test:80/ui", false, {"http://a.test", "http://b.test"}},
  });
  for (const auto& c : cases) {
    const OriginPolicy policy = parseOriginPolicy(c.Setting);
    EXPECT_EQ(policy.AllowAll, c.AllowAll) << "setting: \"" << c.Setting << "\"";
    EXPECT_EQ(policy.Origins, c.Origins) << "setting: \"" << c.Setting << "\"";
  }
}

TEST(IsOriginAllowed, Table) {
  struct Case {
    std::string_view Setting;
    std::optional<std::string> Origin;
    bool Allowed;
  };
  const auto cases = std::to_array<Case>({
      {"*", std::nullopt, true},
      {"*", "http://evil.test", true},
      {twoOrigins, "http://a.test", true},
      {twoOrigins, "http://b.test", true},
      {twoOrigins, "http://c.test", false},
      {twoOrigins, std::nullopt, true},  // not a browser page
      {twoOrigins, "", true},
      {twoOrigins, "HTTP://B.TEST", false},
      {twoOrigins, "http://b.test/", false},
      {twoOrigins, "http://b.test:80", false},
      {twoOrigins, " http://b.test", false},
      {",,", "http://a.test", false},
      {" * ", "http://a.test", false},
      {"http://B.test/", "http://b.test", true},
  });
  for (const auto& c : cases) {
    const HeaderList headers = withOrigin(c.Origin);
    EXPECT_EQ(isOriginAllowed(c.Setting, headers), c.Allowed)
        << "setting: \"" << c.Setting << "\" origin: " << c.Origin.value_or("<none>");
    // The overload that takes a parsed policy must give the same answer as the one that takes the
    // raw setting.
    EXPECT_EQ(isOriginAllowed(parseOriginPolicy(c.Setting), headers), c.Allowed);
  }
}

TEST(IsOriginAllowed, UsesTheFirstOriginValueWhateverItsLetterCase) {
  const HeaderList headers{{"origin", "http://c.test"}, {"Origin", "http://a.test"}};
  EXPECT_FALSE(isOriginAllowed(twoOrigins, headers));
  const HeaderList reversed{{"ORIGIN", "http://a.test"}, {"Origin", "http://c.test"}};
  EXPECT_TRUE(isOriginAllowed(twoOrigins, reversed));
}

// The order matters twice: responses are compared line by line, and the replacement test below
// picks entries by index.
const HeaderList fixedCORSHeaders = {
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Authorization, X-Requested-With, X-Torvex-Engine, X-Request-Id"},
    {"Access-Control-Expose-Headers", "X-Request-Id"},
};

// Header has no comparison of its own; compare and print headers as "Name: Value" lines.
std::vector<std::string> lines(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    out.push_back(h.Name + ": " + h.Value);
  }
  return out;
}

// Takes head by value, so the appended copy never changes the caller's list.
HeaderList concat(HeaderList head, const HeaderList& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ApplyCORSHeaders, AllowOriginByPolicyThenTheFiveFixedHeadersInOrder) {
  struct Case {
    std::string_view Setting;
    std::optional<std::string> Origin;
    HeaderList Expected;
  };
  const auto cases = std::to_array<Case>({
      {"*", std::nullopt, concat({{"Access-Control-Allow-Origin", "*"}}, fixedCORSHeaders)},
      {"*", "http://x.test", concat({{"Access-Control-Allow-Origin", "*"}}, fixedCORSHeaders)},
      {twoOrigins, "http://b.test",
       concat({{"Access-Control-Allow-Origin", "http://b.test"}, {"Vary", "Origin"}},
              fixedCORSHeaders)},
      {twoOrigins, "http://c.test", fixedCORSHeaders},
      {twoOrigins, std::nullopt, fixedCORSHeaders},
      {twoOrigins, "", fixedCORSHeaders},
      {twoOrigins, "http://B.test", fixedCORSHeaders},
  });
  for (const auto& c : cases) {
    HeaderList response;
    applyCORSHeaders(parseOriginPolicy(c.Setting), withOrigin(c.Origin), response);
    EXPECT_EQ(lines(response), lines(c.Expected))
        << "setting: \"" << c.Setting << "\" origin: " << c.Origin.value_or("<none>");
  }
}

TEST(ApplyCORSHeaders, ReplacesEarlierValuesAndKeepsOtherHeaders) {
  HeaderList response{
      {"Content-Type", "application/json"},
      {"access-control-allow-origin", "http://stale.test"},
      {"Access-Control-Allow-Methods", "GET"},
      {"Access-Control-Allow-Methods", "POST"},
  };
  applyCORSHeaders(parseOriginPolicy("*"), {}, response);
  // A replaced header keeps the place of its first earlier value, whatever the letter case of its
  // name, and further values of that name disappear: GET and POST become one line. Headers that
  // were not there yet follow at the end in their fixed order, hence index 2, the methods line, is
  // left out of the tail.
  EXPECT_EQ(
      lines(response),
      lines(concat(
          {{"Content-Type", "application/json"},
           {"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"}},
          {fixedCORSHeaders[0], fixedCORSHeaders[1], fixedCORSHeaders[3], fixedCORSHeaders[4]})));
}

}  // namespace
}  // namespace engine
