/*
 * Runs the file check and the notice reader against real files, links, a FIFO and a socket in a
 * temporary folder. The fixture creates one entry of each kind, and the tests then ask what a path
 * leads to, whether it is refused and with which text. Successful notices are compared with the
 * one that buildChangeNotice makes from the same content held in memory. Since several tests
 * rewrite the spec file or tighten the caps, each sets up the content and rules it depends on.
 */
#include "watch/watched_file.hpp"

#include "watch/change_notice.hpp"
#include "watch_test_support.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace engine {
namespace {

namespace fs = std::filesystem;
using watchtest::TempFolder;
using watchtest::writeFile;

// A fixed time, so that the notice read from disk and the one built in memory can be equal.
constexpr std::int64_t nowMs = 1'700'000'000'123;

// A folder holding one file or link of every kind that a page could name.
class SpecFiles : public ::testing::Test {
 protected:
  // The targets are written before the links that point to them. Several entries that must be
  // refused carry accepted endings, so a check of the name alone would let them through.
  void SetUp() override {
    writeFile(Spec, "openapi: 3.0.0\n");
    writeFile(Secret, "token=abc\n");
    fs::create_directory(Dir);
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    Socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address field has a fixed size. The path must be strictly shorter, so that the copy
    // below leaves a zero byte from the value-initialised struct as terminator.
    ASSERT_LT(SocketPath.size(), sizeof address.sun_path);
    SocketPath.copy(address.sun_path, SocketPath.size());
    // Binding is what creates the socket's entry in the folder; the descriptor stays open until
    // TearDown.
    ASSERT_EQ(::bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(Secret, LinkToSecret);
    fs::create_symlink(Spec, LinkToSpec);
    fs::create_symlink("/proc/self/environ", LinkToProc);
    fs::create_symlink("/dev/null", LinkToDevice);
  }
  void TearDown() override { ::close(Socket); }

  // Must stay the first member: the initialisers below call Folder.file, and members are
  // initialised in the order of their declaration.
  TempFolder Folder;
  std::string Spec = Folder.file("openapi.yaml");
  std::string Secret = Folder.file("secret.txt");
  std::string Dir = Folder.file("folder.json");
  std::string Fifo = Folder.file("pipe.yaml");
  std::string SocketPath = Folder.file("s.yml");
  std::string LinkToSecret = Folder.file("innocent.json");
  std::string LinkToSpec = Folder.file("current.yaml");
  std::string LinkToProc = Folder.file("environ.json");
  std::string LinkToDevice = Folder.file("null.json");
  int Socket = -1;
};

TEST_F(SpecFiles, CheckDecidesOnTheFileThatThePathLeadsTo) {
  const SpecFileRules rules = specFileRules();
  struct Case {
    std::string Path;
    SpecFileProblem Problem;
    std::string RealPath;
  };
  // The system tree answer wins over the ending: /dev/null and /sys/kernel have no accepted
  // ending, yet they report SystemTree. /proc/self is itself a link, hence the process id in the
  // resolved path. In the last row, a C string would stop at the zero byte and name the valid spec
  // file, so the path must be refused as a whole.
  const Case cases[] = {
      {Spec, SpecFileProblem::None, Spec},
      {LinkToSpec, SpecFileProblem::None, Spec},
      {LinkToSecret, SpecFileProblem::NotSpecFile, Secret},
      {LinkToProc, SpecFileProblem::SystemTree, "/proc/" + std::to_string(::getpid()) + "/environ"},
      {LinkToDevice, SpecFileProblem::SystemTree, "/dev/null"},
      {"/sys/kernel", SpecFileProblem::SystemTree, "/sys/kernel"},
      {Dir, SpecFileProblem::NotRegular, Dir},
      {Fifo, SpecFileProblem::NotRegular, Fifo},  // opening it would wait for a writer
      {SocketPath, SpecFileProblem::NotRegular, SocketPath},
      {Folder.file("missing.yaml"), SpecFileProblem::Unreachable, ""},
      {Spec + std::string(1, '\0') + ".json", SpecFileProblem::Unreachable, ""},
  };
  for (const auto& c : cases) {
    const SpecFileCheck check = checkSpecFile(c.Path, rules);
    EXPECT_EQ(check.Problem, c.Problem) << c.Path;
    EXPECT_EQ(check.RealPath, c.RealPath) << c.Path;
  }
  // The flag tells a folder from other irregular files, which share the same problem value but get
  // different error texts in the notice reader.
  EXPECT_TRUE(checkSpecFile(Dir, rules).IsDirectory);
  EXPECT_FALSE(checkSpecFile(Fifo, rules).IsDirectory);
  EXPECT_EQ(checkSpecFile(Spec, rules).Size, 15u);
  EXPECT_EQ(checkSpecFile(Folder.file("missing.yaml"), rules).Errno, ENOENT);
}

TEST_F(SpecFiles, CheckRefusesFilesPastTheCap) {
  SpecFileRules rules = specFileRules();
  // The file holds 15 bytes, so this pins the cap as inclusive: 15 passes and 14 refuses. The
  // refusal still reports the real size.
  rules.MaxBytes = 15;
  EXPECT_EQ(checkSpecFile(Spec, rules).Problem, SpecFileProblem::None);
  rules.MaxBytes = 14;
  const SpecFileCheck check = checkSpecFile(Spec, rules);
  EXPECT_EQ(check.Problem, SpecFileProblem::TooLarge);
  EXPECT_EQ(check.Size, 15u);
}

TEST_F(SpecFiles, NoticeIsTheNoticeOfTheWholeContent) {
  // Pieces of 64 KiB: a three-byte character across the first boundary, invalid bytes, control
  // characters and characters escaped for HTML, and an incomplete character at the very end.
  std::string content(65535, 'a');
  // The three-byte character takes offsets 65535 to 65537, so its first byte ends one 64 KiB piece
  // and the other two begin the next.
  content += "\xe2\x82\xac <&> \"\\\n\t";
  // Multiplying by 7, which shares no factor with 256, runs through all byte values every 256
  // steps.
  for (int i = 0; i < 200'000; ++i) {
    content.push_back(static_cast<char>(i * 7));
  }
  // The first three bytes of a four-byte character, with nothing after them to complete it.
  content += "\xf0\x9f\x98";
  const std::string cases[] = {"", "openapi: 3.1.0\n", content};
  for (const auto& text : cases) {
    writeFile(Spec, text);
    const SpecNoticeRead read = readChangeNotice(Spec, specFileRules(), "col \"7\"", nowMs);
    ASSERT_TRUE(read.Notice) << read.Error << read.TooLarge;
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not two very long texts.
    EXPECT_TRUE(*read.Notice == buildChangeNotice("col \"7\"", Spec, text, nowMs))
        << text.size() << " bytes";
  }
}

TEST_F(SpecFiles, NoticeOfAFileOrTextPastTheCapIsNotBuilt) {
  SpecFileRules rules = specFileRules();
  rules.MaxBytes = 100;
  rules.MaxTextBytes = 200;
  struct Case {
    std::string Content;
    std::string TooLarge;  // empty: a notice
  };
  // The second cap counts escaped bytes. A newline takes 2, so 100 of them make exactly 200. A
  // zero byte takes 6: 34 make 204, while 33 make 198, which leaves room for two plain letters but
  // not for three.
  const Case cases[] = {
      {std::string(100, 'a'), ""},
      {std::string(100, '\n'), ""},  // two bytes each as JSON text: exactly the text cap
      {std::string(101, 'a'), "the file holds 101 bytes (limit 100)"},
      {std::string(34, '\0'), "its content takes 204 bytes as JSON text (limit 200)"},
      {std::string(33, '\0') + "ab", ""},
      {std::string(33, '\0') + "abc", "its content takes 201 bytes as JSON text (limit 200)"},
  };
  for (const auto& c : cases) {
    writeFile(Spec, c.Content);
    const SpecNoticeRead read = readChangeNotice(Spec, rules, "c", nowMs);
    EXPECT_EQ(read.TooLarge, c.TooLarge) << c.Content.size();
    EXPECT_EQ(read.Notice.has_value(), c.TooLarge.empty()) << c.Content.size();
    // Going past a cap is reported through TooLarge alone and leaves Error empty.
    EXPECT_EQ(read.Error, "");
  }
}

TEST_F(SpecFiles, NoticeFailuresNameTheOperationAndThePath) {
  const SpecFileRules rules = specFileRules();
  struct Case {
    std::string Path;
    std::string Error;
  };
  // Folders, FIFOs and sockets fail under "read", whereas a missing file or a link with a refused
  // target fails under "open". For links the text gives both the path asked for and where it
  // leads.
  const Case cases[] = {
      {Dir, "read " + Dir + ": is a directory"},
      {Fifo, "read " + Fifo + ": not a regular file"},
      {SocketPath, "read " + SocketPath + ": not a regular file"},
      {Folder.file("gone.yaml"),
       "open " + Folder.file("gone.yaml") + ": no such file or directory"},
      {LinkToSecret,
       "open " + LinkToSecret + ": it leads to " + Secret + ", whose name has no accepted ending"},
      {LinkToDevice, "open " + LinkToDevice + ": it leads to /dev/null, under /proc, /sys or /dev"},
  };
  for (const auto& c : cases) {
    const SpecNoticeRead read = readChangeNotice(c.Path, rules, "c", nowMs);
    EXPECT_FALSE(read.Notice) << c.Path;
    EXPECT_EQ(read.Error, c.Error);
  }
}

}  // namespace
}  // namespace engine
