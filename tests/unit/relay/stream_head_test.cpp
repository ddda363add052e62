/*
 * Checks the size limit on the head that is passed to the page as X-Relay-Head. Escaping can make
 * the head far larger than its source, so the tests measure the text from relayHeadText, and
 * fitRelayErrorText must shorten an error message enough beforehand.
 */
#include "relay/stream_head.hpp"

#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

ProxyResponse errorEnvelope(std::string message) {
  return makeErrorEnvelope("req-1-1", std::move(message), std::chrono::system_clock::now(),
                           std::chrono::steady_clock::now());
}

TEST(RelayHead, TooLargeTextNamesTheSizeAndTheLimit) {
  EXPECT_EQ(relayHeadTooLargeText(595371),
            "Failed to read response: answer head too large to pass to the page as X-Relay-Head "
            "(595371 bytes, limit 65536)");
}

TEST(RelayHead, AHostileHeadEscapesPastTheLimit) {
  // 100 header lines of 990 control bytes: each byte becomes a six-byte \u escape.
  ProxyResponse envelope;
  envelope.Status = 200;
  for (int i = 0; i < 100; ++i) {
    envelope.Headers["X-H" + std::to_string(i)] = std::string(990, '\x01');
  }
  const std::string head = relayHeadText(envelope);
  // 100 values of 990 bytes are 99,000 bytes, at six bytes each 594,000, about nine times the
  // limit.
  EXPECT_GT(head.size(), 6U * 99'000);
  EXPECT_GT(head.size(), maxRelayHeadBytes);
  EXPECT_EQ(head.find('\x01'), std::string::npos);
}

TEST(RelayHead, ErrorTextsAreCutOnlyWhenTheyCouldPassTheLimit) {
  struct Case {
    const char* Name;
    std::string Message;
    bool Cut;
  };
  const auto cases = std::to_array<Case>({
      {"a usual message", R"(Request failed: Get "x": unsupported protocol scheme "")", false},
      {"ten thousand plain bytes", std::string(10'000, 'u'), false},
      {"a long URL in the message", "Request failed: Get \"" + std::string(200'000, 'u') + "\"",
       true},
      {"control bytes, six bytes each in the head", std::string(60'000, '\x02'), true},
      {"characters beyond ASCII are never split",
       "x" +
           [] {
             std::string text;
             for (int i = 0; i < 20'000; ++i) {
               text += "\xF0\x9F\x98\x80";  // U+1F600, twelve bytes in the head
             }
             return text;
           }(),
       true},
  });
  for (const auto& c : cases) {
    const std::string fitted = fitRelayErrorText(c.Message);
    const std::string head = relayHeadText(errorEnvelope(fitted));
    EXPECT_LE(head.size(), maxRelayHeadBytes) << c.Name;
    if (!c.Cut) {
      EXPECT_EQ(fitted, c.Message) << c.Name;
      continue;
    }
    ASSERT_TRUE(fitted.ends_with(" ... (error text cut to fit X-Relay-Head)")) << c.Name;
    // 41 is the length of the notice checked above; what remains must be an unchanged start of the
    // message.
    const std::string kept = fitted.substr(0, fitted.size() - 41);
    EXPECT_TRUE(c.Message.starts_with(kept)) << c.Name;
    EXPECT_EQ(head.find("\\ufffd"), std::string::npos) << c.Name;  // no character split
    // Keeps a cut from passing by throwing nearly everything away.
    EXPECT_GT(kept.size(), 1000U) << c.Name;
  }
}

}  // namespace
}  // namespace engine
