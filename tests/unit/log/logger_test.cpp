/*
 * Tests log lines on two levels. formatLogLine is checked as a pure function, with a fixed time
 * and zone offset, so whole lines can be compared exactly. The logging calls are checked through
 * LogCapture, which points the shared log output at a temporary file; it has to exist before the
 * first call and is read back after the last. As their time comes from the real clock, those tests
 * cut it off or compare it with times taken just before and after. The last test logs from several
 * threads at once.
 */
#include "log/logger.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace engine {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2026-10-21T07:28:00Z
constexpr std::int64_t baseSeconds = 1792567680;

// Negative nanos reach back before the given second: at(0, -1) is one nanosecond before 1970. The
// rows with single nanoseconds need a system_clock that counts them, since the cast would drop
// them on a coarser one.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(seconds * 1000000000 + nanos)));
}

// Formats a whole line and cuts out the time, which lies between the fixed prefix and the next
// quote; this relies on "time" being the first member.
std::string timeOf(system_clock::time_point t, int offset) {
  const std::string line = formatLogLine(t, offset, LogLevel::Info, "m", {});
  const std::string prefix = R"({"time":")";
  const auto end = line.find('"', prefix.size());
  return line.substr(prefix.size(), end - prefix.size());
}

TEST(LogFormat, WritesLocalTimeInRfc3339) {
  const struct {
    system_clock::time_point Time;
    // Seconds east of UTC: -12600 is three and a half hours behind, so 07:28 becomes 03:58 with
    // the suffix -03:30. Zero is written as Z. The fraction loses its trailing zeros, .120
    // becoming .12, and disappears when it is zero.
    int Offset;
    std::string Expected;
  } cases[] = {
      {at(baseSeconds), 0, "2026-10-21T07:28:00Z"},
      {at(baseSeconds, 123000000), 0, "2026-10-21T07:28:00.123Z"},
      {at(baseSeconds, 120000000), 0, "2026-10-21T07:28:00.12Z"},
      {at(baseSeconds, 1), 0, "2026-10-21T07:28:00.000000001Z"},
      {at(baseSeconds, 999999999), 0, "2026-10-21T07:28:00.999999999Z"},
      {at(baseSeconds), 7200, "2026-10-21T09:28:00+02:00"},
      {at(baseSeconds), -12600, "2026-10-21T03:58:00-03:30"},
      {at(baseSeconds), 19800, "2026-10-21T12:58:00+05:30"},
      {at(1798759800), 3600, "2027-01-01T00:30:00+01:00"},  // 2026-12-31T23:30:00Z
      {at(1709208000), -43200, "2024-02-29T00:00:00-12:00"},
      {at(0), 0, "1970-01-01T00:00:00Z"},
      {at(0, -1), 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeOf(c.Time, c.Offset), c.Expected);
  }
}

TEST(LogFormat, WritesLevelMessageAndAttributesInOrder) {
  const std::string text = "a\"b";
  // Attributes follow the message in the order of this array; text is quoted and escaped, integers
  // are written bare.
  const LogAttr attrs[] = {
      {"file", "/tmp/<x>&y.json"},
      {"text", text},
      {"count", 42},
      {"negative", -7},
      {"big", std::numeric_limits<std::int64_t>::max()},
      {"size", std::size_t{3}},
      {"ctl", "line\nnext\x01\xE2\x80\xA8\xFF"},
  };
  EXPECT_EQ(formatLogLine(at(baseSeconds), 0, LogLevel::Warn, "it's <ok> & \"done\"", attrs),
            R"({"time":"2026-10-21T07:28:00Z","level":"WARN","msg":"it's <ok> & \"done\"",)"
            R"("file":"/tmp/<x>&y.json","text":"a\"b","count":42,"negative":-7,)"
            R"("big":9223372036854775807,"size":3,"ctl":"line\nnext\u0001\u2028\ufffd"})"
            "\n");
  const struct {
    LogLevel Level;
    std::string Name;
  } levels[] = {{LogLevel::Debug, "DEBUG"},
                {LogLevel::Info, "INFO"},
                {LogLevel::Warn, "WARN"},
                {LogLevel::Error, "ERROR"}};
  for (const auto& l : levels) {
    // An empty message is still written, so a reader finds "msg" in the line even then.
    EXPECT_EQ(formatLogLine(at(baseSeconds), 0, l.Level, "", {}),
              R"({"time":"2026-10-21T07:28:00Z","level":")" + l.Name +
                  R"(","msg":""})"
                  "\n");
  }
}

// Sends the log to a temporary file for the test's lifetime and reads back what was written.
class LogCapture {
 public:
  LogCapture() {
    // A writable array and not a pointer to a literal, because mkstemp replaces the X characters
    // in place.
    char path[] = "/tmp/engine-log-test-XXXXXX";
    // The name is removed right after opening, so the file lives only as long as this descriptor
    // and nothing is left behind if the test crashes.
    Fd = ::mkstemp(path);
    ::unlink(path);
    setLogOutput(Fd);
  }
  ~LogCapture() {
    // Back to standard output before the descriptor is closed; otherwise a later log line would go
    // to a closed descriptor, or to another file that was given the same number.
    setLogOutput(1);
    ::close(Fd);
  }
  // A copy would close the same descriptor a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[65536];
    ::lseek(Fd, 0, SEEK_SET);
    // The log writes through the same descriptor and so shares its position. Reading up to the end
    // leaves that position where the next line belongs.
    for (ssize_t n; (n = ::read(Fd, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      result.push_back(all.substr(start, nl - start));
    }
    // After the loop start is just past the last newline, so a line without its newline shows up
    // here.
    EXPECT_EQ(start, all.size()) << "text after the last newline";
    return result;
  }

 private:
  int Fd = -1;
};

// The part of a line after "time".
std::string afterTime(const std::string& line) {
  // The match begins at the quote that closes the time, so skipping two characters drops that
  // quote and the comma. If nothing matches, the whole line is returned and shows in the failed
  // comparison.
  const auto pos = line.find(R"(","level")");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

TEST(Logger, WritesInfoAndAboveAndDropsDebug) {
  LogCapture capture;
  logDebug("hidden", {{"k", "v"}});
  logInfo("server started", {{"port", "10533"}, {"pid", 12}});
  logWarn("careful");
  logError("failed", {{"error", std::string("boom")}});
  logServerMessage("http: Accept error: too many files\n");
  // One trailing newline is removed from a server message; the second remains and is escaped
  // inside the line.
  logServerMessage("two newlines\n\n");
  const auto lines = capture.lines();
  // The lines are indexed below, so a wrong count has to stop the test. Six calls give five lines,
  // as the debug call writes nothing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(afterTime(lines[0]),
            R"("level":"INFO","msg":"server started","port":"10533","pid":12})");
  EXPECT_EQ(afterTime(lines[1]), R"("level":"WARN","msg":"careful"})");
  EXPECT_EQ(afterTime(lines[2]), R"("level":"ERROR","msg":"failed","error":"boom"})");
  EXPECT_EQ(afterTime(lines[3]), R"("level":"INFO","msg":"http: Accept error: too many files"})");
  EXPECT_EQ(afterTime(lines[4]), R"("level":"INFO","msg":"two newlines\n"})");
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind(R"({"time":")", 0), 0u) << line;
  }
}

TEST(Logger, TimeIsTheLocalTimeOfTheEvent) {
  LogCapture capture;
  const auto before = system_clock::now();
  logInfo("now");
  const auto after = system_clock::now();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // 9 is the length of {"time":" and so the offset of the first character of the time.
  const std::string logged = lines[0].substr(9, lines[0].find('"', 9) - 9);
  // The event time formatted with the zone's offset at that moment, compared to the minute and
  // by its zone suffix.
  const auto expected = [](system_clock::time_point t) {
    const std::time_t seconds = system_clock::to_time_t(t);
    std::tm local{};
    // Gives the zone's offset at that very moment, so daylight saving time is taken into account.
    localtime_r(&seconds, &local);
    return timeOf(t, static_cast<int>(local.tm_gmtoff));
  };
  const std::string first = expected(before);
  const std::string last = expected(after);
  // The first 16 characters reach to the minute, as in 2026-10-21T07:28. Either end is accepted
  // because the minute may turn during the call.
  EXPECT_TRUE(logged.substr(0, 16) == first.substr(0, 16) ||
              logged.substr(0, 16) == last.substr(0, 16))
      << logged << " vs " << first;
  const auto zone = [](const std::string& time) {
    // The search starts at 19, past the date and the seconds, because the dashes in the date would
    // match otherwise.
    return time.substr(time.find_first_of("Z+-", 19));
  };
  EXPECT_EQ(zone(logged), zone(first)) << logged;
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  LogCapture capture;
  constexpr int threadCount = 4;
  constexpr int linesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // t is captured by value; the loop changes it while the thread may still be running.
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, so a piece of another thread's line would show as
      // a foreign letter.
      const std::string payload(5000, static_cast<char>('a' + t));
      for (int i = 0; i < linesPerThread; ++i) {
        logInfo(payload, {{"thread", t}, {"i", i}});
      }
    });
  }
  for (auto& th : threads) {
    // The file is read only after all threads are done, or lines could be missing.
    th.join();
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threadCount * linesPerThread));
  for (const auto& line : lines) {
    const auto msg = line.find(R"("msg":")");
    ASSERT_NE(msg, std::string::npos);
    const char letter = line[msg + 7];
    EXPECT_EQ(line.substr(msg + 7, 5000), std::string(5000, letter));
    // The letter leads back to the thread number, 'c' meaning 2, which ties the message to the
    // attributes written on the same line.
    EXPECT_NE(line.find(R"(,"thread":)" + std::to_string(letter - 'a') + ","), std::string::npos);
    EXPECT_EQ(line.back(), '}');
  }
}

}  // namespace
}  // namespace engine
