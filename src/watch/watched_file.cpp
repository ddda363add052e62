#include "watch/watched_file.hpp"

#include "json/writer.hpp"
#include "watch/change_notice.hpp"
#include "watch/file_status.hpp"
#include "watch/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace engine {
namespace {

constexpr std::size_t pieceSize = std::size_t{64} * 1024;

// File systems that show the kernel's or processes' state as files: refused wherever they are
// mounted, as /proc, /sys and /dev are by their paths.
bool isSystemFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    return false;  // the path rule and the regular-file rule still apply
  }
  constexpr std::array<unsigned long, 11> systemTypes = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC,
      BPF_FS_MAGIC,     EFIVARFS_MAGIC,     PSTOREFS_MAGIC};
  const auto type = static_cast<unsigned long>(info.f_type);
  return std::find(systemTypes.begin(), systemTypes.end(), type) != systemTypes.end();
}

std::string descriptorLink(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The path of the file behind `fd`, as the kernel knows it: no links, "." or "..".
bool readRealPath(int fd, std::string& realPath, int& err) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t size = ::readlink(descriptorLink(fd).c_str(), buffer.data(), buffer.size());
  if (size < 0) {
    err = errno;
    return false;
  }
  if (static_cast<std::size_t>(size) >= buffer.size()) {
    err = ENAMETOOLONG;
    return false;
  }
  realPath.assign(buffer.data(), static_cast<std::size_t>(size));
  constexpr std::string_view deleted = " (deleted)";
  if (realPath.size() >= deleted.size() &&
      realPath.compare(realPath.size() - deleted.size(), deleted.size(), deleted) == 0) {
    err = ENOENT;  // removed since it was opened
    return false;
  }
  return true;
}

// Opens `path` with O_PATH and checks what it leads to; `pathFd` keeps the descriptor.
SpecFileCheck openChecked(const std::string& path, const SpecFileRules& rules, UniqueFd& pathFd,
                          struct stat& info) {
  SpecFileCheck check;
  if (path.find('\0') != std::string::npos) {
    check.Problem = SpecFileProblem::Unreachable;
    check.Errno = EINVAL;
    return check;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    check.Problem = SpecFileProblem::Unreachable;
    check.Errno = errno;
    return check;
  }
  pathFd = UniqueFd(fd);
  if (::fstat(fd, &info) != 0) {
    check.Problem = SpecFileProblem::Unreachable;
    check.Errno = errno;
    return check;
  }
  if (!readRealPath(fd, check.RealPath, check.Errno)) {
    check.Problem =
        check.Errno == ENOENT ? SpecFileProblem::Unreachable : SpecFileProblem::Unverifiable;
    return check;
  }
  if (isUnderSystemTree(check.RealPath) || isSystemFileSystem(fd)) {
    check.Problem = SpecFileProblem::SystemTree;
  } else if (!S_ISREG(info.st_mode)) {
    check.Problem = SpecFileProblem::NotRegular;
    check.IsDirectory = S_ISDIR(info.st_mode);
  } else if (!hasSpecEnding(check.RealPath, rules)) {
    check.Problem = SpecFileProblem::NotSpecFile;
  } else if (static_cast<std::uint64_t>(info.st_size) > rules.MaxBytes) {
    check.Problem = SpecFileProblem::TooLarge;
  }
  check.Size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  return check;
}

// The watcher's text for a file that cannot be read, "<op> <path>: <reason>".
std::string problemText(const std::string& path, const SpecFileCheck& check) {
  switch (check.Problem) {
    case SpecFileProblem::Unreachable:
      return fileFailureText("open", path, check.Errno);
    case SpecFileProblem::Unverifiable:
      return "open " + path + ": its real path cannot be read: " + systemErrorText(check.Errno);
    case SpecFileProblem::SystemTree:
      return "open " + path + ": it leads to " + check.RealPath + ", under /proc, /sys or /dev";
    case SpecFileProblem::NotSpecFile:
      return "open " + path + ": it leads to " + check.RealPath +
             ", whose name has no accepted ending";
    case SpecFileProblem::NotRegular:
      return check.IsDirectory ? fileFailureText("read", path, EISDIR)
                               : "read " + path + ": not a regular file";
    case SpecFileProblem::TooLarge:
    case SpecFileProblem::None:
      break;
  }
  return {};
}

std::string fileTooLargeText(std::uint64_t size, std::uint64_t limit) {
  return "the file holds " + std::to_string(size) + " bytes (limit " + std::to_string(limit) + ")";
}

std::string textTooLargeText(std::uint64_t size, std::uint64_t limit) {
  return "its content takes " + std::to_string(size) + " bytes as JSON text (limit " +
         std::to_string(limit) + ")";
}

// How one pass over the file ended: read to its end, or stopped by a read error (Err) or after
// more than the cap (Total past it).
struct Pass {
  bool Done = false;
  int Err = 0;
  std::uint64_t Total = 0;
};

// One pass over the file from its start, in pieces: `each(piece)` for every piece read.
template <typename Each>
Pass readPieces(int fd, std::uint64_t limit, std::vector<char>& buffer, Each each) {
  Pass pass;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pass.Total));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      pass.Err = errno;
      return pass;
    }
    if (n == 0) {
      pass.Done = true;
      return pass;
    }
    pass.Total += static_cast<std::uint64_t>(n);
    if (pass.Total > limit) {
      return pass;
    }
    each(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

SpecNoticeRead failedPass(const std::string& path, const Pass& pass, std::uint64_t limit) {
  SpecNoticeRead result;
  if (pass.Err != 0) {
    result.Error = fileFailureText("read", path, pass.Err);
  } else {
    result.TooLarge = fileTooLargeText(pass.Total, limit);
  }
  return result;
}

}  // namespace

SpecFileCheck checkSpecFile(const std::string& path, const SpecFileRules& rules) {
  UniqueFd pathFd;
  struct stat info {};
  return openChecked(path, rules, pathFd, info);
}

SpecNoticeRead readChangeNotice(const std::string& path, const SpecFileRules& rules,
                                const std::string& collectionID, std::int64_t timestampMs) {
  SpecNoticeRead result;
  UniqueFd pathFd;
  struct stat checked {};
  const SpecFileCheck check = openChecked(path, rules, pathFd, checked);
  if (check.Problem == SpecFileProblem::TooLarge) {
    result.TooLarge = fileTooLargeText(check.Size, rules.MaxBytes);
    return result;
  }
  if (check.Problem != SpecFileProblem::None) {
    result.Error = problemText(path, check);
    return result;
  }

  // The very file that was checked, opened for reading (O_NONBLOCK: it is regular, but a swap
  // that the check below catches must not block the open first).
  int fd = -1;
  do {
    fd = ::open(descriptorLink(pathFd.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.Error = fileFailureText("open", path, errno);
    return result;
  }
  const UniqueFd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino || !S_ISREG(opened.st_mode)) {
    result.Error = "open " + path + ": the file changed while it was being opened";
    return result;
  }

  std::vector<char> buffer(pieceSize);
  // First pass: the size of the content's escaped text.
  std::uint64_t escapedSize = 0;
  std::string scratch;
  json::StringEscaper measure(json::Escaping::Html);
  const Pass measured = readPieces(file.get(), rules.MaxBytes, buffer, [&](std::string_view piece) {
    scratch.clear();
    measure.add(scratch, piece);
    escapedSize += scratch.size();
  });
  if (!measured.Done) {
    return failedPass(path, measured, rules.MaxBytes);
  }
  scratch.clear();
  measure.finish(scratch);
  escapedSize += scratch.size();
  if (escapedSize > rules.MaxTextBytes) {
    result.TooLarge = textTooLargeText(escapedSize, rules.MaxTextBytes);
    return result;
  }
  std::string().swap(scratch);

  // Second pass: the notice itself, escaped straight into a string of the measured size.
  const ChangeNoticeFrame frame = changeNoticeFrame(collectionID, path, timestampMs);
  std::string notice;
  notice.reserve(frame.Head.size() + escapedSize + frame.Tail.size());
  notice.append(frame.Head);
  json::StringEscaper escaper(json::Escaping::Html);
  bool fits = true;
  const Pass filled = readPieces(file.get(), rules.MaxBytes, buffer, [&](std::string_view piece) {
    if (fits) {
      escaper.add(notice, piece);
      fits = notice.size() - frame.Head.size() <= rules.MaxTextBytes;
    }
  });
  if (!filled.Done) {
    return failedPass(path, filled, rules.MaxBytes);
  }
  escaper.finish(notice);
  if (!fits || notice.size() - frame.Head.size() > rules.MaxTextBytes) {
    // The file grew between the passes.
    result.TooLarge = textTooLargeText(notice.size() - frame.Head.size(), rules.MaxTextBytes);
    return result;
  }
  notice.append(frame.Tail);
  result.Notice = std::move(notice);
  return result;
}

}  // namespace engine
