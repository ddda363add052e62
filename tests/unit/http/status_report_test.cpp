#include "http/status_report.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

constexpr const char* head = R"({"engine":"Torvex Go Proxy Engine v2.0","version":"2.0.0",)";

TEST(StatusReport, JSONByteForByte) {
  struct Case {
    const char* Name;
    StatusReport Report;
    std::string Expected;
  };
  const auto cases = std::to_array<Case>({
      {"every origin, no token, nothing running, port not known yet",
       StatusReport{0, OriginPolicy{true, {}}, false, {}, {}},
       std::string(head) +
           R"("port":null,"allowedOrigins":"*","tokenRequired":false,)"
           R"("counts":{"proxy":0,"stream":0,"sse":0,"tunnels":0,"watchedFiles":0,"hubPages":0},)"
           R"("refusals":[]})"},
      {"a list, a token, counts in their own members, refusals in the order given",
       StatusReport{10533,
                    OriginPolicy{false, {"http://localhost:5173", "https://app.example"}},
                    true,
                    StatusCounts{1, 2, 3, 4, 5, 6},
                    {Refusal{1700000000123, "/proxy", RefusalReason::OriginNotAllowed,
                             "https://evil.example", 3, 1699999999000},
                     Refusal{1700000000000, "/ws", RefusalReason::TokenWrong, ""}}},
       std::string(head) +
           R"("port":10533,"allowedOrigins":["http://localhost:5173","https://app.example"],)"
           R"("tokenRequired":true,)"
           R"("counts":{"proxy":1,"stream":2,"sse":3,"tunnels":4,"watchedFiles":5,"hubPages":6},)"
           R"("refusals":[{"time":1700000000123,"route":"/proxy","reason":"origin not allowed",)"
           R"("origin":"https://evil.example","count":3,"firstTime":1699999999000},)"
           R"({"time":1700000000000,"route":"/ws","reason":"token wrong","origin":null,)"
           R"("count":1,"firstTime":1700000000000}]})"},
      {"a list that names nothing stays a list",
       StatusReport{1, OriginPolicy{false, {}}, false, {}, {}},
       std::string(head) +
           R"("port":1,"allowedOrigins":[],"tokenRequired":false,)"
           R"("counts":{"proxy":0,"stream":0,"sse":0,"tunnels":0,"watchedFiles":0,"hubPages":0},)"
           R"("refusals":[]})"},
      {"texts from requests are escaped, markup included",
       StatusReport{2,
                    OriginPolicy{true, {}},
                    false,
                    {},
                    {Refusal{5, "/a\"b<script>", RefusalReason::HostNotAllowed, "http://x\\y\n"}}},
       std::string(head) +
           R"("port":2,"allowedOrigins":"*","tokenRequired":false,)"
           R"("counts":{"proxy":0,"stream":0,"sse":0,"tunnels":0,"watchedFiles":0,"hubPages":0},)"
           R"("refusals":[{"time":5,"route":"/a\"b\u003cscript\u003e","reason":"host not allowed",)"
           R"("origin":"http://x\\y\n","count":1,"firstTime":5}]})"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(statusReportJSON(c.Report), c.Expected + "\n") << c.Name;
  }
}

}  // namespace
}  // namespace engine
