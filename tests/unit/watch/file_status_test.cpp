/*
 * Checks how file times compare, how they turn into milliseconds and how they are read from disk.
 * The FileTime tests feed tables of hand-built values through the operators and unixMilli without
 * touching a file. The StatFile tests create real entries in a temporary folder and look at both
 * halves of the result: ModTime when the lookup works, the Error text when it does not.
 */
#include "watch/file_status.hpp"

#include "watch_test_support.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace engine {
namespace {

using watchtest::setModTime;
using watchtest::TempFolder;
using watchtest::writeFile;

TEST(FileTime, OrdersAtNanosecondResolution) {
  struct Case {
    FileTime A, B;
    bool Later;  // A strictly later than B
  };
  // Seconds decide first: 101 s is later than 100 s plus 999'999'999 ns. The last row is one
  // nanosecond before the epoch, held as -1 s plus a positive nanosecond part, so it sorts before
  // zero.
  const Case cases[] = {
      {{100, 2}, {100, 1}, true},         {{100, 1}, {100, 1}, false},
      {{100, 0}, {100, 1}, false},        {{101, 0}, {100, 999'999'999}, true},
      {{-1, 999'999'999}, {0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.A > c.B, c.Later) << c.A.Seconds << "." << c.A.Nanoseconds << " vs " << c.B.Seconds
                                  << "." << c.B.Nanoseconds;
  }
}

TEST(FileTime, UnixMilliRoundsDownAndSaturates) {
  struct Case {
    FileTime Time;
    std::int64_t Millis;
  };
  // For the row at -1 s, 999'500'000 ns hold 999 whole milliseconds, and -1000 + 999 gives -1. In
  // the last two rows the seconds times 1000 would leave the 64-bit range, so the result has to
  // stop at its limit.
  const Case cases[] = {
      {{1'700'000'000, 123'999'999}, 1'700'000'000'123},
      {{0, 999'999}, 0},
      {{-1, 999'500'000}, -1},  // 0.5 ms before the epoch
      {{-1, 0}, -1000},
      {{std::numeric_limits<std::int64_t>::max() / 10, 0},
       std::numeric_limits<std::int64_t>::max()},
      {{std::numeric_limits<std::int64_t>::min() / 10, 0},
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Time.unixMilli(), c.Millis) << c.Time.Seconds << "." << c.Time.Nanoseconds;
  }
}

TEST(StatFile, ReportsModTimeAtFullResolution) {
  TempFolder folder;
  const std::string path = folder.file("spec.yaml");
  writeFile(path, "x");
  ASSERT_TRUE(setModTime(path, 1'700'000'000, 123'456'789));
  const FileStatusResult status = statFile(path);
  ASSERT_TRUE(status.ModTime) << status.Error;
  EXPECT_EQ(*status.ModTime, (FileTime{1'700'000'000, 123'456'789}));
}

TEST(StatFile, FailureTextsNameOperationPathAndReason) {
  TempFolder folder;
  const std::string file = folder.file("plain");
  writeFile(file, "x");
  struct Case {
    std::string Path;
    std::string Error;
  };
  // The explicit length 10 keeps the NUL inside the last path; built from the bare literal, the
  // string would end at "spec" and test an ordinary missing file.
  const Case cases[] = {
      {folder.file("missing.yaml"),
       "stat " + folder.file("missing.yaml") + ": no such file or directory"},
      {file + "/below", "stat " + file + "/below: not a directory"},
      {std::string("spec\0.yaml", 10),
       "stat " + std::string("spec\0.yaml", 10) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    const FileStatusResult status = statFile(c.Path);
    EXPECT_FALSE(status.ModTime) << c.Path;
    EXPECT_EQ(status.Error, c.Error);
  }
}

}  // namespace
}  // namespace engine
