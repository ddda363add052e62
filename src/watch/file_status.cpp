#include "watch/file_status.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

// "<op> <path>: <reason>", the reason being the system's description of `err` starting with a
// small letter ("no such file or directory").
std::string failureText(const char* op, const std::string& path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) {
    reason.front() = lowerAscii(reason.front());
  }
  std::string text;
  text.reserve(path.size() + reason.size() + 8);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return text;
}

// The C calls read a path up to its first NUL byte; such a path names another file than the
// one asked for, so it is refused before any call.
bool holdsNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : Fd(fd) {}
  ~FileDescriptor() {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return Fd; }

 private:
  int Fd;
};

}  // namespace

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
    result.Error = failureText("stat", path, EINVAL);
    return result;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    result.Error = failureText("stat", path, errno);
    return result;
  }
  result.ModTime = FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
  return result;
}

FileReadResult readWholeFile(const std::string& path) {
  FileReadResult result;
  if (holdsNul(path)) {
    result.Error = failureText("open", path, EINVAL);
    return result;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.Error = failureText("open", path, errno);
    return result;
  }
  FileDescriptor file(fd);

  std::string content;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  constexpr std::size_t chunk = 64 * 1024;
  while (true) {
    const std::size_t used = content.size();
    content.resize(used + chunk);
    const ssize_t n = ::read(file.get(), content.data() + used, chunk);
    if (n < 0) {
      const int err = errno;
      content.resize(used);
      if (err == EINTR) {
        continue;
      }
      result.Error = failureText("read", path, err);
      return result;
    }
    content.resize(used + static_cast<std::size_t>(n));
    if (n == 0) {
      break;
    }
  }
  result.Content = std::move(content);
  return result;
}

}  // namespace engine
