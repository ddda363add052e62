/*
 * Pins the health report down to the byte by building the whole JSON line by hand and comparing it
 * with what the engine returns. The architecture, system and toolchain texts are asked of the
 * engine while the test runs, so only the rest of the line is fixed here. The token case derives
 * its expectation from the same line by inserting one member.
 */
#include "engine/health.hpp"

#include "engine/build_info.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Count and time stamp come in as text, so a case can state the number it expects to be printed
// and not the one it passed in: -3 goes in, 1 comes out. The closing newline belongs to the
// report.
std::string expectedReport(std::string_view goroutines, std::string_view timestamp) {
  return R"({"arch":")" + std::string(targetArch()) +
         R"(","engine":"Torvex Go Proxy Engine v2.0","features":{"binaryBodies":true,)"
         R"("binaryResponses":true,"connectionFacts":true,"connectionPool":true,)"
         R"("gracefulShutdown":true,"hopByHopStrip":true,"httptrace":true,"multipartBodies":true,)"
         R"("redirectCapture":true,"requestProxy":true,"requestTls":true,"sseStreaming":true,)"
         R"("statusPage":true,"streamRelay":true,"tlsProfiles":true,"webSocketRelay":true,)"
         R"("wsCloseCodes":true,"wsSubprotocols":true,"zeroCORS":true},)"
         R"("go":")" +
         std::string(toolchainVersion()) + R"(","goroutines":)" + std::string(goroutines) +
         R"(,"os":")" + std::string(targetOS()) + R"(","status":"online","timestamp":)" +
         std::string(timestamp) + R"(,"version":"2.0.0"})" + "\n";
}

TEST(HealthReport, SortedMembersByteForByte) {
  struct Case {
    std::int64_t Goroutines;
    std::int64_t TimestampMs;
    std::string_view GoroutinesText;
    std::string_view TimestampText;
  };
  const auto cases = std::to_array<Case>({
      {7, 1700000000123, "7", "1700000000123"},
      {1, 0, "1", "0"},
      {0, 1, "1", "1"},   // never reports zero tasks
      {-3, 2, "1", "2"},  // nor a negative count from a racy snapshot
  });
  for (const auto& c : cases) {
    EXPECT_EQ(healthReportJSON(c.Goroutines, c.TimestampMs),
              expectedReport(c.GoroutinesText, c.TimestampText))
        << "goroutines " << c.Goroutines;
  }
}

TEST(HealthReport, TokenFeatureOnlyWhileATokenIsRequired) {
  const std::string plain = healthReportJSON(2, 5);
  EXPECT_EQ(plain, expectedReport("2", "5"));
  std::string withToken = plain;
  // In sorted order the new member falls between tlsProfiles and webSocketRelay, so it goes in
  // right after this text, comma included.
  const std::string before = R"("tlsProfiles":true,)";
  withToken.insert(withToken.find(before) + before.size(), R"("tokenRequired":true,)");
  EXPECT_EQ(healthReportJSON(2, 5, true), withToken);
  EXPECT_EQ(healthReportJSON(2, 5, false), plain);
}

}  // namespace
}  // namespace engine
