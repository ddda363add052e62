#pragma once
// Local file status for the spec watcher: a file's last-write time at the full resolution the
// operating system reports. Failures come back as text in the form "<op> <path>: <reason>"
// ("stat notes.yaml: no such file or directory"). Blocking calls, no Asio.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// A point in time as seconds and nanoseconds since the Unix epoch (Nanoseconds in [0, 1e9)).
/// Ordered by time; keeps the full resolution of the file system.
struct FileTime {
  std::int64_t Seconds = 0;
  std::int64_t Nanoseconds = 0;

  auto operator<=>(const FileTime&) const = default;

  /// Whole milliseconds since the epoch, rounded down; saturates instead of overflowing.
  std::int64_t unixMilli() const;
};

/// Outcome of a status query: ModTime, or Error when the query failed.
struct FileStatusResult {
  std::optional<FileTime> ModTime;
  std::string Error;
};

/// Queries the status of `path` (symbolic links followed) and returns its last-write time.
/// A path holding a NUL byte fails with "invalid argument" instead of being cut short.
FileStatusResult statFile(const std::string& path);

/// The system's description of `err`, starting with a small letter ("permission denied").
std::string systemErrorText(int err);

/// "<op> <path>: <reason>", the reason being the system's description of `err` starting with a
/// small letter ("open spec.yaml: permission denied").
std::string fileFailureText(std::string_view op, std::string_view path, int err);

}  // namespace engine
