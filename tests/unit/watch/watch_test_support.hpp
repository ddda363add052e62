#pragma once
// Helpers shared by the watch unit tests: a temporary folder, file writes with exact modification
// times, and a bounded runner for coroutine tests.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace engine::watchtest {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "watch-test-XXXXXX").string();
    Path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string file(const std::string& name) const {
    return (std::filesystem::path(Path) / name).string();
  }

 private:
  std::string Path;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

/// Sets the modification (and access) time of `path` exactly; true on success.
inline bool setModTime(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

/// Runs `task` on `io` until it finishes, for at most `limit`; fails the test on a hang and
/// rethrows what the task threw. Work left behind by the task is abandoned with `io`.
inline void runWithin(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    finished = true;
    failure = error;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the test task did not finish in time";
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace engine::watchtest
