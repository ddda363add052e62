/*
 * Turns log calls into single JSON lines and writes them to a file descriptor. The public log
 * functions pick a level and meet in logAt, which drops what is below the minimum, reads the
 * clock, and has the line built in full before writeLine sends it. Threads share only the
 * descriptor and the mutex that orders the writes; formatting works on a local string, and the
 * cached zone offset is per thread.
 */
#include "log/logger.hpp"

#include "json/writer.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>

#include <unistd.h>

namespace engine {
namespace {

constexpr LogLevel minimumLevel = LogLevel::Info;

std::mutex outputMutex;
std::atomic<int> outputFd{1};

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

// Fills the buffer from its end, lowest digit first. `width` is a minimum of digits, zero-padded,
// and the sign comes on top: -5 with width 2 gives "-05".
void appendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool negative = value < 0;
  // Negated as unsigned, because -value would overflow for the smallest int64.
  std::uint64_t v =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    --width;
  } while (v != 0 || width > 0);
  if (negative) {
    *--p = '-';
  }
  out.append(p, end);
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's days-to-civil).
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 gives
  // era 4, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  days += 719468;
  // Division truncates toward zero; the subtraction makes it round down for days before the
  // shifted origin.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint32_t>(days - era * 146097);
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint32_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February still belong to the year that began the March before, so they need one
  // more.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// RFC 3339 local time: 2006-01-02T15:04:05.999999999+07:00, fraction without trailing zeros.
void appendTime(std::string& out, std::chrono::system_clock::time_point time, int offset) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const std::int64_t sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = sinceEpoch / 1000000000;
  std::int64_t nanos = sinceEpoch % 1000000000;
  // Before 1970 the remainder is negative: -1 ns becomes second -1 plus 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  // Added before the split into days, so that the offset can move the date too.
  seconds += offset;
  std::int64_t days = seconds / 86400;
  std::int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  appendDigits(out, year, 4);
  out.push_back('-');
  appendDigits(out, month, 2);
  out.push_back('-');
  appendDigits(out, day, 2);
  out.push_back('T');
  appendDigits(out, secondOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay % 60, 2);
  if (nanos != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    int len = 9;
    // Ends before len reaches 0, since nanos was not zero: 123000000 leaves "123".
    while (digits[len - 1] == '0') {
      --len;
    }
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  int minutes = offset / 60;  // seconds of an offset are not written
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

// Offset of local time from UTC at `time`. Offsets change only at whole seconds, so the answer
// of localtime_r is kept per thread for the second it was asked for.
int localOffset(std::chrono::system_clock::time_point time) {
  struct Cached {
    // A start value no real clock reading has, so the first call on a thread asks localtime_r.
    std::time_t Second = std::numeric_limits<std::time_t>::min();
    int Offset = 0;
  };
  thread_local Cached cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(time);
  if (second != cached.Second) {
    std::tm local{};
    // On failure the cache stays untouched: this line is written as UTC and the next call tries
    // again.
    if (localtime_r(&second, &local) == nullptr) {
      return 0;
    }
    cached.Second = second;
    cached.Offset = static_cast<int>(local.tm_gmtoff);
  }
  return cached.Offset;
}

void writeLine(std::string_view line) {
  std::lock_guard lock(outputMutex);
  // Read once per line, so a concurrent setLogOutput cannot split a line between two descriptors.
  const int fd = outputFd.load(std::memory_order_relaxed);
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    // An interrupted write is retried with what remains; any other error drops the rest of the
    // line.
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // the log has nowhere to report its own failure
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logAt(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  if (level < minimumLevel) {
    return;
  }
  // One reading serves both the offset and the text, so they agree even across a clock change.
  const auto now = std::chrono::system_clock::now();
  writeLine(formatLogLine(now, localOffset(now), level, msg, attrs));
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point time, int utcOffsetSeconds,
                          LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  std::string line;
  // Only an estimate to save reallocations; longer lines still grow.
  line.reserve(96 + msg.size() + attrs.size() * 32);
  line.append(R"({"time":")");
  appendTime(line, time, utcOffsetSeconds);
  line.append(R"(","level":")");
  line.append(levelName(level));
  line.append(R"(","msg":)");
  json::appendString(line, msg, json::Escaping::Log);
  for (const LogAttr& attr : attrs) {
    line.push_back(',');
    json::appendString(line, attr.Key, json::Escaping::Log);
    line.push_back(':');
    if (attr.IsInteger) {
      // Room for the longest int64, 20 characters with its sign, so to_chars cannot run out.
      char buf[24];
      const auto result = std::to_chars(buf, buf + sizeof buf, attr.Integer);
      line.append(buf, result.ptr);
    } else {
      json::appendString(line, attr.Text, json::Escaping::Log);
    }
  }
  line.append("}\n");
  return line;
}

void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  logAt(LogLevel::Info, msg, attrs);
}

void logWarn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  logAt(LogLevel::Warn, msg, attrs);
}

void logError(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  logAt(LogLevel::Error, msg, attrs);
}

void logServerMessage(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  logAt(LogLevel::Info, text, {});
}

// Does not wait for the mutex: a line being written finishes on the old descriptor, which must
// stay open until then.
void setLogOutput(int fd) {
  outputFd.store(fd, std::memory_order_relaxed);
}

}  // namespace engine
