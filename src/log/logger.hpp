#pragma once
// The engine's log: one compact JSON object per line,
//   {"time":"2026-10-21T07:28:00.123+02:00","level":"INFO","msg":"...",<attributes in order>}\n
// "time" is local wall-clock time in RFC 3339 with up to nine fraction digits (trailing zeros
// dropped, and the dot with them when the fraction is zero) and "Z" or +-hh:mm for the zone.
// Strings are escaped like the JSON answers, except that '<', '>' and '&' stay as they are.
// The minimum level is INFO: DEBUG lines are dropped before anything is formatted.
//
// Thread safety: every function may be called from any thread. Each line is formatted first and
// then written whole with one write(2) under a process-wide mutex, so lines never interleave.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine {

enum class LogLevel { Debug, Info, Warn, Error };

/// One attribute of a log line: a key with a text or an integer value. The views must stay valid
/// until the log call returns (temporaries in the call's argument list do).
struct LogAttr {
  LogAttr(std::string_view key, std::string_view text) : Key(key), Text(text) {}
  LogAttr(std::string_view key, const char* text) : Key(key), Text(text) {}
  LogAttr(std::string_view key, const std::string& text) : Key(key), Text(text) {}
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) LogAttr(std::string_view key, T value)
      : Key(key), IsInteger(true), Integer(static_cast<std::int64_t>(value)) {}

  std::string_view Key;
  bool IsInteger = false;
  std::string_view Text;
  std::int64_t Integer = 0;
};

/// DEBUG lines are below the minimum level (INFO): nothing is formatted or written.
inline void logDebug(std::string_view /*msg*/, std::initializer_list<LogAttr> /*attrs*/ = {}) {}
void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
void logWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
void logError(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

/// Writes a message of the HTTP server's own (an accept error and the like) as an INFO line with
/// only time, level and msg; one trailing newline of `text` is dropped.
void logServerMessage(std::string_view text);

/// Sets the file descriptor the lines go to (standard output, 1, by default). The caller keeps
/// ownership of the descriptor. Meant for start-up and tests.
void setLogOutput(int fd);

/// The line for one event, newline included. `utcOffsetSeconds` is the local zone's offset from
/// UTC at `time` (east positive). Pure; used by the log functions and by tests.
std::string formatLogLine(std::chrono::system_clock::time_point time, int utcOffsetSeconds,
                          LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);

}  // namespace engine
