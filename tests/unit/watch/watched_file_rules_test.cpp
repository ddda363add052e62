/*
 * Checks the rules that decide from a path's text alone whether a file may be watched, along with
 * the refusal messages. A rule set is built by specFileRules, optionally with extra endings, and
 * then handed to the name check and the text builders. The system tree check needs no rule set.
 * Most checks run over tables that pair a path with its expected answer, and a failing row prints
 * its path.
 */
#include "watch/watched_file_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(SpecEnding, OnlyNamesEndingInAnAcceptedEndingInAnyLetterCase) {
  const SpecFileRules rules = specFileRules();
  struct Case {
    const char* Path;
    bool Accepted;
  };
  const Case cases[] = {
      {"/home/me/api/openapi.yaml", true},
      {"openapi.yml", true},
      {"/x/schema.json", true},
      {"/x/API.YAML", true},
      {"/x/Schema.GraphQL", true},
      {"/x/a.raml", true},
      {"/x/a.gql", true},
      {"/x/a.proto", true},
      {"/x/a.wsdl", true},
      {"C:\\Users\\me\\spec.json", true},  // no folders known here: the whole text is the name
      {"/x/.json", false},                 // nothing before the ending
      {"/x/spec.yaml.bak", false},
      {"/x/spec.yaml/", false},  // a folder
      {"/x/spec.json/notes", false},
      {"/home/me/.bashrc", false},
      {"/dev/zero", false},
      {"/proc/self/environ", false},
      {"/x/specjson", false},
      {"/x/spec.xml", false},
      {"/x/spec.txt", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasSpecEnding(c.Path, rules), c.Accepted) << c.Path;
  }
}

TEST(SpecEnding, SettingAddsEndingsAfterTheDefaultsWithoutRepeats) {
  // One added ending, .json, is already a default, so it keeps its first place and is not listed
  // twice; the other two follow in the order given.
  const SpecFileRules rules = specFileRules({".txt", ".json", ".openapi.md"});
  EXPECT_EQ(rules.Endings,
            (std::vector<std::string>{".json", ".yaml", ".yml", ".raml", ".graphql", ".gql",
                                      ".proto", ".wsdl", ".txt", ".openapi.md"}));
  // Adding endings leaves the size caps alone: 67108864 bytes for the file and twice that for its
  // text.
  EXPECT_EQ(rules.MaxBytes, 64u * 1024 * 1024);
  EXPECT_EQ(rules.MaxTextBytes, 128u * 1024 * 1024);
  EXPECT_TRUE(hasSpecEnding("/x/notes.TXT", rules));
  EXPECT_TRUE(hasSpecEnding("/x/api.openapi.md", rules));
  // An added ending with two dots must match whole, so .openapi.md does not admit a plain .md
  // name.
  EXPECT_FALSE(hasSpecEnding("/x/readme.md", rules));
  EXPECT_FALSE(hasSpecEnding("/x/notes.txt", specFileRules()));
}

TEST(SystemTree, ProcSysAndDevAndWhatLiesBelowThem) {
  struct Case {
    const char* Path;
    bool Under;
  };
  // The match is on whole path components from the root: /process begins with the letters of /proc
  // but is another folder, and a proc folder deeper down does not count.
  const Case cases[] = {
      {"/proc", true},
      {"/proc/123/environ", true},
      {"/sys/kernel/x.json", true},
      {"/dev", true},
      {"/dev/shm/spec.json", true},
      {"/dev/zero", true},
      {"/process/a.json", false},
      {"/system.json", false},
      {"/devices/a.yaml", false},
      {"/home/me/proc/a.json", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUnderSystemTree(c.Path), c.Under) << c.Path;
  }
}

TEST(SpecFileTexts, NameTheRuleThatRefused) {
  EXPECT_EQ(notSpecFileText(specFileRules()),
            "Only API description files can be watched: the file's name, and the name of the "
            "file that its symbolic links lead to, must end in .json, .yaml, .yml, .raml, "
            ".graphql, .gql, .proto or .wsdl");
  SpecFileRules two;
  two.Endings = {".a", ".b"};
  // The word "or" stands before the last ending, and a single ending gets no joining word.
  EXPECT_EQ(endingsText(two), ".a or .b");
  two.Endings = {".a"};
  EXPECT_EQ(endingsText(two), ".a");
  EXPECT_EQ(systemTreeText(), "Files under /proc, /sys and /dev cannot be watched");
  EXPECT_EQ(notRegularText(),
            "Only regular files can be watched, not directories, devices, FIFOs or sockets");
  EXPECT_EQ(tooLargeText(67108865, 67108864),
            "File too large to watch: 67108865 bytes (limit 67108864)");
}

}  // namespace
}  // namespace engine
