/*
 * Drives the watch registration handler with fake requests and checks its answers together with
 * the state it leaves in the registry. Each request passes through the handler, which validates
 * it, looks up the file, stores an entry and hands that entry to a loop starter. The starter used
 * here only records entries, so no watch loop runs and the stop signals can be inspected at
 * leisure. The last test runs two handlers at once to show that registrations are serialised up to
 * the written answer.
 */
#include "watch/registry.hpp"

#include "json/parser.hpp"
#include "json/writer.hpp"
#include "support/async_test.hpp"
#include "support/fake_exchange.hpp"
#include "watch_test_support.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace engine {
namespace {

namespace asio = boost::asio;
using testsupport::FakeRequest;
using testsupport::FakeWriter;
using watchtest::setModTime;
using watchtest::TempFolder;
using watchtest::writeFile;

// What the handler sent, copied out of the fake writer before that goes out of scope with the
// coroutine.
struct Answer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// Registers through the handler on `registry`, recording each loop it would start.
class Registration : public ::testing::Test {
 protected:
  // Each call gets its own io_context and runs to completion, while Registry and Started carry
  // over. Successive calls in one test therefore act like successive requests to one server.
  Answer post(std::string body, std::string method = "POST") {
    Answer answer;
    // The coroutine reaches its captures through this lambda object, so the lambda has to stay
    // alive until runWithin returns.
    auto task = [&]() -> asio::awaitable<void> {
      FakeRequest request(method, "/watch-spec", body);
      FakeWriter writer;
      co_await handleWatchSpecIn(writer, request, Registry, starter());
      // A writer status still at 0 means no status was set explicitly, which counts as 200.
      answer = {writer.Status == 0 ? 200 : writer.Status,
                std::string(headerValue(writer.Headers, "Content-Type")), writer.Body};
    };
    asio::io_context io;
    testsupport::runWithin(io, task());
    return answer;
  }

  // The returned function holds a pointer to the fixture, so it must not be used after the test
  // ends.
  WatchLoopStarter starter() {
    return [this](std::shared_ptr<WatchedFile> entry) { Started.push_back(std::move(entry)); };
  }

  // Goes through the JSON writer rather than joining strings, so paths with quotes, backslashes or
  // control characters still make a valid body.
  static std::string watchBody(const std::string& path, const std::string& collection) {
    std::string body;
    json::Writer writer(body);
    writer.beginObject();
    writer.key("filePath");
    writer.string(path);
    writer.key("collectionId");
    writer.string(collection);
    writer.endObject();
    return body;
  }

  WatchRegistry Registry;
  // In starting order. Sharing ownership keeps a replaced entry alive after the registry drops it,
  // so a test can still ask whether its stop signal fired.
  std::vector<std::shared_ptr<WatchedFile>> Started;
  TempFolder Folder;
};

TEST_F(Registration, RefusesWrongMethodsAndBadBodies) {
  const std::string file = Folder.file("spec.yaml");
  writeFile(file, "x");
  const std::string methodError = "{\"error\":\"Use POST /watch-spec\"}\n";
  const std::string invalid =
      "{\"error\":\"Invalid request. Provide 'filePath' and 'collectionId'\"}\n";
  struct Case {
    std::string Method;
    std::string Body;
    int Status;
    const std::string* Text;
  };
  // The 405 rows carry a valid body, so only the method can be the cause; "post" shows that the
  // method is compared with case. The remaining rows use the right method and cover empty,
  // truncated, wrongly typed and missing input, which all get the same text.
  const Case cases[] = {
      {"GET", watchBody(file, "c"), 405, &methodError},
      {"post", watchBody(file, "c"), 405, &methodError},
      {"OPTIONS", watchBody(file, "c"), 405, &methodError},
      {"POST", "", 400, &invalid},
      {"POST", "{\"filePath\":", 400, &invalid},
      {"POST", "[\"" + file + "\"]", 400, &invalid},
      {"POST", "\"" + file + "\"", 400, &invalid},
      {"POST", "42", 400, &invalid},
      {"POST", "null", 400, &invalid},
      {"POST", "{\"filePath\":42,\"collectionId\":\"c\"}", 400, &invalid},
      {"POST", "{\"collectionId\":\"c\"}", 400, &invalid},
      {"POST", "{\"filePath\":\"\",\"collectionId\":\"c\"}", 400, &invalid},
      {"POST", "{\"filePath\":null,\"collectionId\":\"c\"}", 400, &invalid},
      // Longer than the route's limit, even though it starts with a valid request.
      {"POST", watchBody(file, "c") + std::string(maxWatchSpecBodyBytes, ' '), 400, &invalid},
  };
  for (const auto& c : cases) {
    const Answer answer = post(c.Body, c.Method);
    EXPECT_EQ(answer.Status, c.Status) << c.Method << " " << c.Body.substr(0, 60);
    EXPECT_EQ(answer.Body, *c.Text) << c.Method << " " << c.Body.substr(0, 60);
    EXPECT_EQ(answer.ContentType, "text/plain; charset=utf-8");
  }
  // Checked once after all rows: a single refused request that stored an entry or started a loop
  // would show up here.
  EXPECT_TRUE(Registry.Files.empty());
  EXPECT_TRUE(Started.empty());
}

TEST_F(Registration, FullRegistryRefusesNewPathsButReplacesKnownOnes) {
  // Two entries fill the registry, so the third path below is the first to be refused.
  Registry.Limit = 2;
  const std::string a = Folder.file("a.yaml");
  const std::string b = Folder.file("b.yaml");
  const std::string c = Folder.file("c.yaml");
  for (const auto& file : {a, b, c}) {
    writeFile(file, "x");
  }
  EXPECT_EQ(post(watchBody(a, "1")).Status, 200);
  EXPECT_EQ(post(watchBody(b, "1")).Status, 200);
  const Answer refused = post(watchBody(c, "1"));
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Body, "{\"error\":\"Too many watched files (limit 2)\"}\n");
  EXPECT_EQ(refused.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(Started.size(), 2u);
  EXPECT_EQ(Registry.Count.load(), 2u);  // the count read without the lock follows the map

  // The registry is full at this point, so this passes only if a known path is exempt from the
  // limit.
  EXPECT_EQ(post(watchBody(b, "2")).Status, 200);  // a replacement does not grow the registry
  EXPECT_EQ(Registry.Files.size(), 2u);
  EXPECT_EQ(Registry.Count.load(), 2u);
  EXPECT_EQ(Registry.Files.at(b)->CollectionID, "2");
  EXPECT_EQ(Started.size(), 3u);
  // The registry is still full, yet the answer is 404 and not 429: the file lookup comes before
  // the limit check.
  EXPECT_EQ(post(watchBody(Folder.file("missing.yaml"), "1")).Status, 404);
  EXPECT_EQ(WatchRegistry().Limit, 1000u);
}

TEST_F(Registration, MissingFileGivesWellFormedNotFound) {
  // The last two names hold backslashes, quotes, a control character and a tab, which would break
  // the answer's JSON if the path were inserted unescaped.
  const std::string paths[] = {
      Folder.file("missing.yaml"),
      Folder.file(R"(C:\Users\"me"\spec.yaml)"),
      Folder.file("ctl\x01\ttab.yaml"),
  };
  for (const auto& path : paths) {
    const Answer answer = post(watchBody(path, "c"));
    EXPECT_EQ(answer.Status, 404);
    ASSERT_FALSE(answer.Body.empty());
    EXPECT_EQ(answer.Body.back(), '\n');
    // One whole JSON object, then the newline.
    const json::ParseResult parsed = json::parseFirstValue(answer.Body);
    ASSERT_TRUE(parsed.ok()) << parsed.Error << ": " << answer.Body;
    // The value has to end right before the final newline, so neither a cut-off object nor
    // trailing text passes.
    EXPECT_EQ(parsed.End, answer.Body.size() - 1);
    ASSERT_EQ(parsed.Root.kind(), json::Value::Kind::Object);
    ASSERT_EQ(parsed.Root.members().size(), 1u);
    EXPECT_EQ(parsed.Root.members()[0].Name, "error");
    EXPECT_EQ(parsed.Root.members()[0].Val.asString(),
              "File not found on local disk: stat " + path + ": no such file or directory");
  }
  EXPECT_TRUE(Started.empty());
}

TEST_F(Registration, AnswersWithSortedMembersAndStartsOneLoop) {
  const std::string file = Folder.file("spec <1>.yaml");
  writeFile(file, "x");
  ASSERT_TRUE(setModTime(file, 1'700'000'000, 987'654'321));
  // The upper-case key must match filePath, the unknown member must be skipped and the absent
  // collectionId must become an empty string.
  const Answer answer = post(R"({"FILEPATH":")" + file + R"(","extra":[1,2]})");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.ContentType, "application/json");
  std::string escapedPath = file;
  escapedPath.replace(escapedPath.find('<'), 1, "\\u003c");
  escapedPath.replace(escapedPath.find('>'), 1, "\\u003e");
  // 1'700'000'000 s and 987'654'321 ns become 1700000000987 ms. The answer drops the digits below
  // a millisecond, while the stored entry checked below keeps them.
  EXPECT_EQ(answer.Body, "{\"collectionId\":\"\",\"filePath\":\"" + escapedPath +
                             "\",\"lastModTime\":1700000000987,\"message\":\"Actively watching " +
                             escapedPath + " for live updates\",\"success\":true}\n");
  ASSERT_EQ(Started.size(), 1u);
  EXPECT_EQ(Started[0]->FilePath, file);
  EXPECT_EQ(Started[0]->CollectionID, "");
  EXPECT_EQ(Started[0]->LastModTime, (FileTime{1'700'000'000, 987'654'321}));  // full resolution
  EXPECT_FALSE(Started[0]->StopChan.fired());
  // Compares pointers: the loop and the registry must share one entry, or a stop fired through the
  // registry would not reach the loop.
  EXPECT_EQ(Registry.Files.at(file), Started[0]);
}

TEST_F(Registration, SamePathReplacesTheWatchOtherSpellingsDoNot) {
  const std::string file = Folder.file("spec.yaml");
  writeFile(file, "x");
  // Joining does not normalise the path, so the "./" stays in the text. The registry keys on that
  // text, which makes this a second watch on the same file.
  const std::string sameFileOtherText = Folder.file("./spec.yaml");
  EXPECT_EQ(post(watchBody(file, "first")).Status, 200);
  EXPECT_EQ(post(watchBody(file, "second")).Status, 200);
  EXPECT_EQ(post(watchBody(sameFileOtherText, "third")).Status, 200);

  ASSERT_EQ(Started.size(), 3u);
  // Only the second request reused a registered path, so only the first entry may be stopped.
  EXPECT_TRUE(Started[0]->StopChan.fired());
  EXPECT_FALSE(Started[1]->StopChan.fired());
  EXPECT_FALSE(Started[2]->StopChan.fired());
  EXPECT_EQ(Registry.Files.size(), 2u);
  EXPECT_EQ(Registry.Files.at(file)->CollectionID, "second");
  EXPECT_EQ(Registry.Files.at(sameFileOtherText)->CollectionID, "third");
}

TEST_F(Registration, FailedRegistrationLeavesTheOldWatchRunning) {
  const std::string file = Folder.file("spec.yaml");
  writeFile(file, "x");
  EXPECT_EQ(post(watchBody(file, "kept")).Status, 200);
  // With the file gone, the next request fails its lookup; the "{}" after it fails earlier for
  // want of a path. Neither may stop the entry already registered.
  std::filesystem::remove(file);
  EXPECT_EQ(post(watchBody(file, "refused")).Status, 404);
  EXPECT_EQ(post("{}").Status, 400);
  ASSERT_EQ(Started.size(), 1u);
  EXPECT_FALSE(Started[0]->StopChan.fired());
  EXPECT_EQ(Registry.Files.at(file)->CollectionID, "kept");
}

TEST_F(Registration, LockIsHeldUntilTheAnswerIsWritten) {
  const std::string file = Folder.file("spec.yaml");
  writeFile(file, "x");
  std::vector<std::string> seenByFirstWriter;
  auto task = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    FakeRequest firstRequest("POST", "/watch-spec", watchBody(file, "first"));
    FakeRequest secondRequest("POST", "/watch-spec", watchBody(file, "second"));
    FakeWriter first;
    FakeWriter second;
    first.HoldWrites = true;  // the first answer takes a while to write
    // Samples the registry from inside the first answer's write. If the lock were released before
    // writing, the second registration could already have replaced the entry.
    first.OnWrite = [&] { seenByFirstWriter.push_back(Registry.Files.at(file)->CollectionID); };
    // Both handlers run interleaved on one io_context. The checks below rely on the first one
    // getting the lock first.
    co_await (handleWatchSpecIn(first, firstRequest, Registry, starter()) &&
              handleWatchSpecIn(second, secondRequest, Registry, starter()));
    EXPECT_EQ(first.Status, 200);
    EXPECT_EQ(second.Status, 200);
  };
  asio::io_context io;
  testsupport::runWithin(io, task());
  // The second registration waited for the first answer: it replaced the first entry, so the
  // first loop is the stopped one and the second owns the surviving watch.
  // While the first answer was being written the registry still held the first entry.
  EXPECT_EQ(seenByFirstWriter, (std::vector<std::string>{"first"}));
  ASSERT_EQ(Started.size(), 2u);
  EXPECT_EQ(Started[0]->CollectionID, "first");
  EXPECT_TRUE(Started[0]->StopChan.fired());
  EXPECT_FALSE(Started[1]->StopChan.fired());
  EXPECT_EQ(Registry.Files.at(file)->CollectionID, "second");
}

}  // namespace
}  // namespace engine
