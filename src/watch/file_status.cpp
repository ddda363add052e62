#include "watch/file_status.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include <sys/stat.h>

namespace engine {
namespace {

// The C calls read a path up to its first NUL byte; such a path names another file than the
// one asked for, so it is refused before any call.
bool holdsNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

std::string systemErrorText(int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) {
    reason.front() = lowerAscii(reason.front());
  }
  return reason;
}

std::string fileFailureText(std::string_view op, std::string_view path, int err) {
  const std::string reason = systemErrorText(err);
  std::string text;
  text.reserve(path.size() + reason.size() + 8);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return text;
}

std::int64_t FileTime::unixMilli() const {
  constexpr std::int64_t maxValue = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(Seconds, std::int64_t{1000}, &millis)) {
    return Seconds > 0 ? maxValue : minValue;
  }
  // Nanoseconds is never negative, so this rounds down for times before the epoch too.
  if (__builtin_add_overflow(millis, Nanoseconds / 1'000'000, &millis)) {
    return maxValue;
  }
  return millis;
}

FileStatusResult statFile(const std::string& path) {
  FileStatusResult result;
  if (holdsNul(path)) {
    result.Error = fileFailureText("stat", path, EINVAL);
    return result;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    result.Error = fileFailureText("stat", path, errno);
    return result;
  }
  result.ModTime = FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
  return result;
}

}  // namespace engine
