/*
 * Checks how takePageBody turns a decoded proxy request into the payload to send. The result is
 * either Bytes with a Binary flag, or a Form with the multipart parts, or an Error text. Each row
 * is a fragment of JSON that take() decodes first, so the tables cover JSON decoding and body
 * extraction together. When a multipart list is present, it takes the place of the body.
 */
#include "relay/request_body.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Wraps the members in braces to make a whole JSON object, which keeps the table rows short. A row
// may therefore repeat a member or leave it out.
PageBody take(const std::string& members) {
  auto decoded = decodeProxyRequest("{" + members + "}", false);
  EXPECT_TRUE(decoded) << decoded.Error;
  return takePageBody(*decoded);
}

TEST(PageBody, PlainAndBase64Bodies) {
  struct Case {
    const char* Members;
    // nullopt means no body at all, which is distinct from an empty string: "" in base64 is a
    // present body of zero bytes.
    std::optional<std::string> Bytes;
    bool Binary;
  };
  // A body that is JSON but not a string is written out again as compact text, here with its keys
  // sorted. An absent, null or empty bodyEncoding acts like utf8, under which "Zm9v" stays text.
  // Binary is set by base64 only when there is a body, so a null body leaves it false.
  const Case cases[] = {
      {R"("body":"h\u00e9")", "h\xC3\xA9", false},
      {R"("body":"h\u00e9","bodyEncoding":"utf8")", "h\xC3\xA9", false},
      {R"("body":{"b":1,"a":[true]},"bodyEncoding":"")", R"({"a":[true],"b":1})", false},
      {R"("body":"Zm9v","bodyEncoding":"utf8")", "Zm9v", false},
      {R"("body":"Zm9v","bodyEncoding":"base64")", "foo", true},
      {R"("body":"AP8NCgA=","bodyEncoding":"base64")", std::string("\x00\xff\r\n\x00", 5), true},
      {R"("body":"","bodyEncoding":"base64")", "", true},
      {R"("body":null,"bodyEncoding":"base64")", std::nullopt, false},
      {R"("bodyEncoding":"base64")", std::nullopt, false},
      {R"("bodyEncoding":null,"body":"x")", "x", false},
  };
  for (const auto& c : cases) {
    PageBody body = take(c.Members);
    EXPECT_EQ(body.Error, "") << c.Members;
    EXPECT_EQ(body.Bytes, c.Bytes) << c.Members;
    EXPECT_EQ(body.Binary, c.Binary) << c.Members;
    EXPECT_FALSE(body.Form.has_value()) << c.Members;
  }
}

TEST(PageBody, MultipartPartsReplaceTheBody) {
  struct Case {
    const char* Members;
    std::vector<FormPart> Parts;
  };
  // An empty list still yields a Form, with no parts. The "!!" body is not valid base64, yet gives
  // no error because the multipart list replaces it. Member names match in any letter case, a
  // repeated "multipart" takes the last one, and a null "value" counts as absent, so "data" is
  // used. A part with a filename and no contentType gets application/octet-stream; without a
  // filename the type stays empty.
  const Case cases[] = {
      {R"("multipart":[])", {}},
      {R"("multipart":[{"name":"a","value":"x\u0000y"}],"body":"!!","bodyEncoding":"base64")",
       {{"a", "", "", std::string("x\0y", 3)}}},
      {R"("multipart":[{"name":"f","filename":"a.png","data":"iVBORw=="}])",
       {{"f", "a.png", "application/octet-stream", "\x89PNG"}}},
      {R"("multipart":[{"name":"f","filename":"a.txt","contentType":"text/plain","value":""}])",
       {{"f", "a.txt", "text/plain", ""}}},
      {R"("multipart":[{"name":"j","contentType":"application/json","value":"{}"},
                       {"NAME":"d","Data":"AA=="}])",
       {{"j", "", "application/json", "{}"}, {"d", "", "", std::string(1, '\0')}}},
      {R"("multipart":[{"name":"a","value":"1"}],"multipart":[{"name":"b","value":"2"}])",
       {{"b", "", "", "2"}}},
      {R"("multipart":[{"name":"a","value":null,"data":"eA=="}])", {{"a", "", "", "x"}}},
  };
  for (const auto& c : cases) {
    PageBody body = take(c.Members);
    EXPECT_EQ(body.Error, "") << c.Members;
    EXPECT_FALSE(body.Bytes.has_value()) << c.Members;
    // Must be fatal, because the next line dereferences Form.
    ASSERT_TRUE(body.Form.has_value()) << c.Members;
    EXPECT_EQ(*body.Form, c.Parts) << c.Members;
  }
}

TEST(PageBody, FaultsNameTheMemberAndTheReason) {
  // The encoding name is case-sensitive and is checked even without a body or beside a multipart
  // list. Offsets count from zero in the base64 text: in "Zg==Zg==" the first '=' is at 2, too
  // early for padding. Having both "value" and "data" is judged by presence, so two empty strings
  // still clash. Control characters are refused in name, filename and contentType, where a line
  // break could start a new header line in the part.
  const struct {
    const char* Members;
    const char* Error;
  } cases[] = {
      {R"("bodyEncoding":"Base64","body":"Zm9v")",
       R"(bodyEncoding "Base64" is not supported (use "base64", or "utf8" for text))"},
      {R"("bodyEncoding":"text")",
       R"(bodyEncoding "text" is not supported (use "base64", or "utf8" for text))"},
      {R"("bodyEncoding":"gzip","multipart":[])",
       R"(bodyEncoding "gzip" is not supported (use "base64", or "utf8" for text))"},
      {R"("bodyEncoding":"base64","body":"Zm9v YmFy")",
       R"(bodyEncoding "base64": body is not valid base64 (byte ' ' at offset 4 is not a base64 character))"},
      {R"("bodyEncoding":"base64","body":"Zg==Zg==")",
       R"(bodyEncoding "base64": body is not valid base64 (padding '=' at offset 2 is not at the end))"},
      {R"("bodyEncoding":"base64","body":"Zm9v\r\n")",
       R"(bodyEncoding "base64": body is not valid base64 (byte 0x0D at offset 4 is not a base64 character))"},
      {R"("bodyEncoding":"base64","body":12)",
       R"(bodyEncoding "base64": body must be a JSON string of base64 text)"},
      {R"("bodyEncoding":"base64","body":false)",
       R"(bodyEncoding "base64": body must be a JSON string of base64 text)"},
      {R"("multipart":[null])", R"(multipart[0]: a part needs a "name")"},
      {R"("multipart":[{"name":"","value":"x"}])", R"(multipart[0]: a part needs a "name")"},
      {R"("multipart":[{"name":"a","value":"x"},{"name":"b"}])",
       R"(multipart[1] ("b"): a part needs "value" (text) or "data" (base64))"},
      {R"("multipart":[{"name":"b","value":"","data":""}])",
       R"(multipart[0] ("b"): a part has "value" or "data", not both)"},
      {R"("multipart":[{"name":"b","data":"eA"}])",
       R"(multipart[0] ("b"): "data" is not valid base64 (length 2 is not a multiple of 4))"},
      {R"("multipart":[{"name":"a\nb","value":"x"}])",
       "multipart[0] (\"a\nb\"): \"name\" holds a control character"},
      {R"("multipart":[{"name":"b","filename":"x\u007f","value":"x"}])",
       R"(multipart[0] ("b"): "filename" holds a control character)"},
      {R"("multipart":[{"name":"b","contentType":"text/plain\r\nX-A: 1","value":"x"}])",
       R"(multipart[0] ("b"): "contentType" holds a control character)"},
  };
  for (const auto& c : cases) {
    PageBody body = take(c.Members);
    // Compares the full text, so any change of wording in a message needs a change here too.
    EXPECT_EQ(body.Error, c.Error) << c.Members;
  }
}

}  // namespace
}  // namespace engine
