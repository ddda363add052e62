/*
 * Checks the decoding of a watch request body into its two strings, and the exact error texts for
 * bodies that do not fit. Decoding judges only JSON syntax and types: a missing or null member
 * gives an empty string and still succeeds, so rejecting an empty path is left to the caller.
 */
#include "watch/watch_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(DecodeWatchSpecRequest, ReadsTheRecord) {
  // Keys match regardless of case and unknown members are skipped. With a repeated key the last
  // value wins, so the sixth row gives "b"; the second object in that body is not read, or the
  // result would be "c".
  const struct {
    std::string Body;
    std::string FilePath;
    std::string CollectionID;
  } cases[] = {
      {R"({"filePath":"/tmp/spec.yaml","collectionId":"c1"})", "/tmp/spec.yaml", "c1"},
      {R"({"FILEPATH":"a.json","COLLECTIONID":"c2","extra":{"x":[1]}})", "a.json", "c2"},
      {R"({"filePath":"C:\\specs\\\"q\".json"})", "C:\\specs\\\"q\".json", ""},
      {R"({"collectionId":"c3"})", "", "c3"},
      {R"({"filePath":null,"collectionId":null})", "", ""},
      {R"({"filePath":"a","filePath":"b"} {"filePath":"c"})", "b", ""},
      {"null", "", ""},
      {"{}", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = decodeWatchSpecRequest(c.Body);
    ASSERT_TRUE(r.ok()) << c.Body << ": " << r.Error;
    EXPECT_EQ(r->FilePath, c.FilePath) << c.Body;
    EXPECT_EQ(r->CollectionID, c.CollectionID) << c.Body;
  }
}

TEST(DecodeWatchSpecRequest, RefusesWhatDoesNotFit) {
  // An empty body and one that breaks off midway have different texts. Type errors name the whole
  // record when the top-level value is wrong, and the single field when a member is.
  const struct {
    std::string Body;
    std::string Error;
  } cases[] = {
      {"", "EOF"},
      {"{\"filePath\":", "unexpected EOF"},
      {"{filePath}", "invalid character 'f' looking for beginning of object key string"},
      {R"(["a"])", "json: cannot unmarshal array into value of type WatchSpecRequest"},
      {R"("a")", "json: cannot unmarshal string into value of type WatchSpecRequest"},
      {"1", "json: cannot unmarshal number into value of type WatchSpecRequest"},
      {R"({"filePath":1})",
       "json: cannot unmarshal number into field WatchSpecRequest.filePath of type string"},
      {R"({"filePath":"a","collectionId":{}})",
       "json: cannot unmarshal object into field WatchSpecRequest.collectionId of type string"},
  };
  for (const auto& c : cases) {
    const auto r = decodeWatchSpecRequest(c.Body);
    EXPECT_FALSE(r) << c.Body;
    EXPECT_EQ(r.Error, c.Error) << c.Body;
  }
}

}  // namespace
}  // namespace engine
