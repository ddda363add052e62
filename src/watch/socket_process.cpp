/*
 * Matches a socket inode against the link texts in per-process descriptor tables. The engine's own
 * table is searched first, then /proc is walked and the tables of the wanted user's other
 * processes are searched until one holds the link. The first holder found is described by reading
 * its executable, and a search without a holder ends in an error text instead.
 */
#include "watch/socket_process.hpp"

#include "watch/file_status.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

/// Closes a directory stream on every way out.
class Directory {
 public:
  explicit Directory(const std::string& path) : Dir(::opendir(path.c_str())) {}
  ~Directory() {
    if (Dir != nullptr) {
      ::closedir(Dir);
    }
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return Dir; }

 private:
  DIR* Dir;
};

bool isProcessNumber(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return false;
    }
  }
  return true;
}

/// True when the descriptor table of `pid` holds a link whose target is `socketLink`. A process
/// that has ended or whose table cannot be read holds nothing.
bool holdsSocket(const std::string& pid, std::string_view socketLink) {
  const Directory table("/proc/" + pid + "/fd");
  if (table.get() == nullptr) {
    return false;
  }
  const int tableFd = ::dirfd(table.get());
  // One byte longer than the wanted link, because readlinkat cuts a long target without an error.
  // With "socket:[123]" (12 bytes) sought, "socket:[1234]" fills all 13 bytes, so its size differs
  // and it is not mistaken for a match.
  std::vector<char> target(socketLink.size() + 1);
  // readdir is safe on a stream that no other thread reads.
  while (const dirent* entry = ::readdir(table.get())) {  // NOLINT(concurrency-mt-unsafe)
    // Some file systems report no entry type, so DT_UNKNOWN goes on to readlinkat, whose -1 for a
    // non-link matches no size.
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    const ssize_t size = ::readlinkat(tableFd, entry->d_name, target.data(), target.size());
    if (size == static_cast<ssize_t>(socketLink.size()) &&
        std::string_view(target.data(), socketLink.size()) == socketLink) {
      return true;
    }
  }
  return false;
}

}  // namespace

SocketOwnerSearch findSocketOwner(std::uint64_t inode, unsigned uid) {
  SocketOwnerSearch search;
  if (inode == 0) {
    search.Error = "the socket has no inode (it is being closed)";
    return search;
  }
  const std::string socketLink = "socket:[" + std::to_string(inode) + "]";
  const int self = ::getpid();
  // Searched whatever `uid` is; the walk below then skips this pid.
  if (holdsSocket(std::to_string(self), socketLink)) {
    search.Owner = processImage(self);
    return search;
  }
  const Directory processes("/proc");
  if (processes.get() == nullptr) {
    search.Error = "/proc cannot be read: " + systemErrorText(errno);
    return search;
  }
  const int processesFd = ::dirfd(processes.get());
  while (const dirent* entry = ::readdir(processes.get())) {  // NOLINT(concurrency-mt-unsafe)
    if (!isProcessNumber(entry->d_name)) {
      continue;
    }
    const std::string_view name(entry->d_name);
    int pid = 0;
    // The name is all digits by now, so this fails only for a number too large for int.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) {
      continue;
    }
    struct stat info {};
    // A process may end after readdir returned its entry; fstatat then fails and the walk goes on.
    if (pid == self || ::fstatat(processesFd, entry->d_name, &info, 0) != 0 || info.st_uid != uid) {
      continue;
    }
    if (holdsSocket(entry->d_name, socketLink)) {
      search.Owner = processImage(pid);
      return search;
    }
  }
  search.Error = "no process of the engine's user holds socket inode " + std::to_string(inode);
  return search;
}

ProcessImage processImage(int pid) {
  ProcessImage image;
  image.Pid = pid;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  struct stat info {};
  // stat follows the link, so this identifies the executable file and not the /proc entry.
  if (::stat(exe.c_str(), &info) == 0) {
    image.Executable = FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                    static_cast<std::uint64_t>(info.st_ino)};
  }
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t size = ::readlink(exe.c_str(), target.data(), target.size());
  // A target that fills the buffer may have been cut, so the name is left unset; the identity
  // above does not depend on it.
  if (size > 0 && static_cast<std::size_t>(size) < target.size()) {
    image.ExecutableName =
        executableName(std::string_view(target.data(), static_cast<std::size_t>(size)));
  }
  return image;
}

}  // namespace engine
