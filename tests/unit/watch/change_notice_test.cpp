#include "watch/change_notice.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

struct NoticeCase {
  const char* Name;
  std::string CollectionID;
  std::string FilePath;
  std::string Content;
  std::string Expected;
};

TEST(ChangeNotice, IsByteExact) {
  const NoticeCase cases[] = {
      {"plain yaml", "col-1", "/tmp/api.yaml", "openapi: 3.0.0\ninfo:\n  title: x\n",
       R"({"collectionId":"col-1","content":"openapi: 3.0.0\ninfo:\n  title: x\n","filePath":"/tmp/api.yaml","timestamp":1700000000123,"type":"spec_file_changed"})"},
      {"html characters escaped", "", "a.json", "<b>&amp;</b>",
       R"({"collectionId":"","content":"\u003cb\u003e\u0026amp;\u003c/b\u003e","filePath":"a.json","timestamp":1700000000123,"type":"spec_file_changed"})"},
      {"invalid utf-8 bytes each replaced", "c", "f",
       "a\xff\xfe"
       "b\xe2\x82",
       R"({"collectionId":"c","content":"a\ufffd\ufffdb\ufffd\ufffd","filePath":"f","timestamp":1700000000123,"type":"spec_file_changed"})"},
      {"valid multi-byte kept, separators escaped", "c", "f",
       "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80",
       "{\"collectionId\":\"c\",\"content\":\"\xc3\xa9\\u2028\\u2029\xf0\x9f\x98\x80\","
       "\"filePath\":\"f\","
       "\"timestamp\":1700000000123,\"type\":\"spec_file_changed\"}"},
      {"windows path and quotes", "q\"id", R"(C:\specs\"a".yaml)",
       std::string("tab\there\0nul", 12),
       R"({"collectionId":"q\"id","content":"tab\there\u0000nul","filePath":"C:\\specs\\\"a\".yaml","timestamp":1700000000123,"type":"spec_file_changed"})"},
  };
  for (const auto& c : cases) {
    const std::string notice =
        buildChangeNotice(c.CollectionID, c.FilePath, c.Content, 1700000000123);
    EXPECT_EQ(notice, c.Expected) << c.Name;
    EXPECT_NE(notice.back(), '\n') << c.Name;
  }
}

}  // namespace
}  // namespace engine
