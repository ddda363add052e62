#pragma once
// Opening a watched spec file by the rules of watched_file_rules.hpp, and reading it into its
// change notice. Blocking calls, no Asio (the watcher runs the read on its blocking pool).
//
// What is opened is decided on the file itself, not on its name alone: the path is opened with
// O_PATH (which follows symbolic links but reads nothing and opens no device), and the kind,
// size, file system and real path (read back from /proc/self/fd) of that very descriptor are
// checked. The content is then read through a second descriptor opened from the first, so a link
// or file swapped in between is never read. Without /proc nothing can be checked, and nothing is
// opened for reading.
#include "watch/watched_file_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

enum class SpecFileProblem {
  None,          ///< a regular spec file within the cap
  Unreachable,   ///< the path does not lead to a file (Errno says why)
  Unverifiable,  ///< its real path cannot be read back (Errno says why)
  SystemTree,    ///< it lies under /proc, /sys or /dev, or on such a file system elsewhere
  NotSpecFile,   ///< its real name has no accepted ending
  NotRegular,    ///< a directory, device, FIFO or socket
  TooLarge,      ///< larger than the rules' cap
};

struct SpecFileCheck {
  SpecFileProblem Problem = SpecFileProblem::None;
  int Errno = 0;             ///< Unreachable, Unverifiable: the system's error
  std::string RealPath;      ///< the path without links, once known
  bool IsDirectory = false;  ///< NotRegular: the file is a directory
  std::uint64_t Size = 0;    ///< the file's size (regular files)
};

/// Checks the file that `path` leads to, for a registration: nothing is opened for reading.
/// The name given is not checked here (hasSpecEnding does that before any call).
SpecFileCheck checkSpecFile(const std::string& path, const SpecFileRules& rules);

/// The outcome of reading a changed file into its notice: Notice, or the reason there is none.
struct SpecNoticeRead {
  std::optional<std::string> Notice;
  std::string TooLarge;  ///< the file or its JSON text passes the cap ("the file holds ...")
  std::string Error;     ///< it could not be opened or read ("read <path>: is a directory")
};

/// Checks the file at `path` again (it may have changed since its registration), reads it and
/// builds its change notice (change_notice.hpp), with `rules.MaxBytes` as the cap of the file's
/// size and `rules.MaxTextBytes` as the cap of its content as JSON text. The file is read twice in
/// pieces of 64 KiB: once to measure its escaped text, once to escape it into a notice of exactly
/// that size. So the memory it takes is the notice's size and two pieces, never the whole file
/// besides the notice.
SpecNoticeRead readChangeNotice(const std::string& path, const SpecFileRules& rules,
                                const std::string& collectionID, std::int64_t timestampMs);

}  // namespace engine
