#include "json/decode.hpp"

#include "json/free_form.hpp"
#include "json/parser.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string URL;
  bool KeepAlive = false;
  std::int64_t Limit = 0;
  double Ratio = 0;
  Inner Nested;
  std::optional<Inner> Maybe;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<json::Value> Body;
  bool operator==(const Outer&) const = default;
};

// A free-form member read as the text the relay sends.
struct Sent {
  std::optional<json::FreeFormValue> Body;
};

// An array of records.
struct Listed {
  std::optional<std::vector<Inner>> Items;
  std::string After;
  bool operator==(const Listed&) const = default;
};

// A text that may be absent.
struct MaybeText {
  std::optional<std::string> Text;
  bool operator==(const MaybeText&) const = default;
};

// Two fields whose names differ only in letter case: an exact match must win over the fold.
struct Pair {
  std::string Lower;
  std::string Upper;
  bool operator==(const Pair&) const = default;
};

}  // namespace

template <>
struct json::Schema<Inner> {
  static constexpr std::string_view Name = "Inner";
  static constexpr std::array Fields{
      json::field<&Inner::Name>("name"),
      json::field<&Inner::Count>("count"),
  };
};

template <>
struct json::Schema<Outer> {
  static constexpr std::string_view Name = "Outer";
  static constexpr std::array Fields{
      json::field<&Outer::URL>("url"),         json::field<&Outer::KeepAlive>("keepAlive"),
      json::field<&Outer::Limit>("limit"),     json::field<&Outer::Ratio>("ratio"),
      json::field<&Outer::Nested>("nested"),   json::field<&Outer::Maybe>("maybe"),
      json::field<&Outer::Headers>("headers"), json::field<&Outer::Body>("body"),
  };
};

template <>
struct json::Schema<Sent> {
  static constexpr std::string_view Name = "Sent";
  static constexpr std::array Fields{json::field<&Sent::Body>("body")};
};

template <>
struct json::Schema<Listed> {
  static constexpr std::string_view Name = "Listed";
  static constexpr std::array Fields{
      json::field<&Listed::Items>("items"),
      json::field<&Listed::After>("after"),
  };
};

template <>
struct json::Schema<MaybeText> {
  static constexpr std::string_view Name = "Maybe";
  static constexpr std::array Fields{json::field<&MaybeText::Text>("text")};
};

template <>
struct json::Schema<Pair> {
  static constexpr std::string_view Name = "Pair";
  static constexpr std::array Fields{
      json::field<&Pair::Lower>("key"),
      json::field<&Pair::Upper>("KEY"),
  };
};

namespace {

json::Value parsed(std::string_view text) {
  json::ParseResult r = json::parseFirstValue(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.Error;
  return std::move(r.Root);
}

// Decodes `text` straight from the text (readJson) and through a parsed tree (decodeJson),
// expects the same outcome of both, and returns the direct one.
template <class Record>
json::DecodeResult<Record> decodeBothWays(std::string_view text) {
  auto direct = json::readJson<Record>(text);
  const auto throughTree = json::decodeJson<Record>(text);
  EXPECT_EQ(direct.Error, throughTree.Error) << text;
  if (direct.ok() && throughTree.ok()) {
    EXPECT_TRUE(*direct == *throughTree) << text;
  }
  return direct;
}

Outer withUrl(std::string url) {
  Outer o;
  o.URL = std::move(url);
  return o;
}

TEST(JsonDecode, MatchesMemberNamesExactlyFirstThenFoldingCase) {
  Outer keepAlive;
  keepAlive.KeepAlive = true;
  Outer headers;
  headers.Headers = std::map<std::string, std::string>{{"a", "b"}};
  const struct {
    std::string Input;
    Outer Expected;
  } cases[] = {
      {R"({"url":"a"})", withUrl("a")},
      {R"({"URL":"a"})", withUrl("a")},
      {R"({"uRl":"a"})", withUrl("a")},
      {R"({"url":"a","URL":"b"})", withUrl("b")},  // both match the one field: the later wins
      {R"({"URL":"b","url":"a"})", withUrl("a")},
      {R"({"KEEPALIVE":true})", keepAlive},
      {"{\"\xE2\x84\xAA"
       "eepAlive\":true}",
       keepAlive},  // U+212A Kelvin sign folds to k
      {R"({"\u212aeepalive":true})", keepAlive},
      {"{\"header\xC5\xBF\":{\"a\":\"b\"}}", headers},  // U+017F long s folds to s
      {"{\"\xC5\xBF"
       "eepAlive\":true}",
       Outer{}},                          // but not to k
      {"{\"l\xC4\xB1mit\":5}", Outer{}},  // dotless i is not i
      {R"({"urls":"a","ur":"b","other":{"url":"c"}})", Outer{}},
  };
  for (const auto& c : cases) {
    auto result = decodeBothWays<Outer>(c.Input);
    ASSERT_TRUE(result.ok()) << c.Input << ": " << result.Error;
    EXPECT_EQ(result.Record, c.Expected) << c.Input;
  }
}

TEST(JsonDecode, ExactNamePreferredOverAnEarlierFoldedField) {
  const struct {
    std::string Input;
    Pair Expected;
  } cases[] = {
      {R"({"KEY":"x"})", {"", "x"}},
      {R"({"key":"x"})", {"x", ""}},
      {R"({"Key":"x"})", {"x", ""}},  // no exact match: the first field that folds equal
      {R"({"KEY":"x","key":"y"})", {"y", "x"}},
  };
  for (const auto& c : cases) {
    auto result = decodeBothWays<Pair>(c.Input);
    ASSERT_TRUE(result.ok()) << c.Input << ": " << result.Error;
    EXPECT_EQ(result.Record, c.Expected) << c.Input;
  }
}

TEST(JsonDecode, LaterDuplicatesMergeRecordsAndMapsAndReplaceTheRest) {
  auto result = decodeBothWays<Outer>(R"({
      "url":"a", "url":"b", "url":null,
      "limit":1, "limit":2,
      "nested":{"name":"n"}, "nested":{"count":3}, "nested":null,
      "maybe":{"name":"m"}, "maybe":{"count":4},
      "headers":{"a":"1","b":"2"}, "headers":{"a":"3","c":null,"c":"4"},
      "body":{"x":1}, "body":[2]})");
  ASSERT_TRUE(result.ok()) << result.Error;
  Outer expected;
  expected.URL = "b";  // null leaves a plain field as it is
  expected.Limit = 2;
  expected.Nested = Inner{"n", 3};
  expected.Maybe = Inner{"m", 4};
  expected.Headers = std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"c", "4"}};
  expected.Body = json::Value::array({});
  expected.Body->items().push_back(json::Value::number(2));
  EXPECT_EQ(result.Record, expected);
}

TEST(JsonDecode, NullResetsOptionalFieldsAndMapValuesToEmpty) {
  auto result = decodeBothWays<Outer>(R"({
      "maybe":{"name":"m"}, "maybe":null,
      "headers":{"a":"1"}, "headers":null,
      "body":"x", "body":null,
      "url":null, "limit":null, "keepAlive":null, "ratio":null, "nested":null})");
  ASSERT_TRUE(result.ok()) << result.Error;
  EXPECT_EQ(result.Record, Outer{});

  auto nullValue = decodeBothWays<Outer>(R"({"headers":{"a":null,"b":"x"}})");
  ASSERT_TRUE(nullValue.ok()) << nullValue.Error;
  EXPECT_EQ(nullValue->Headers, (std::map<std::string, std::string>{{"a", ""}, {"b", "x"}}));

  auto topNull = decodeBothWays<Outer>("null");
  ASSERT_TRUE(topNull.ok()) << topNull.Error;
  EXPECT_EQ(topNull.Record, Outer{});
}

TEST(JsonDecode, AcceptsTheKindsThatFit) {
  auto result = decodeBothWays<Outer>(
      R"({"keepAlive":false,"limit":-9223372036854775808,"ratio":-0.5e1,"maybe":{}})");
  ASSERT_TRUE(result.ok()) << result.Error;
  EXPECT_EQ(result->Limit, INT64_MIN);
  EXPECT_EQ(result->Ratio, -5.0);
  EXPECT_EQ(result->Maybe, Inner{});

  for (const char* text : {R"({"limit":9223372036854775807})", R"({"limit":-0})"}) {
    EXPECT_TRUE(decodeBothWays<Outer>(text).ok()) << text;
  }
}

TEST(JsonDecode, KindThatDoesNotFitFailsTheWholeDecode) {
  const struct {
    std::string Input;
    std::string Error;
  } cases[] = {
      {R"({"url":1})", "json: cannot unmarshal number into field Outer.url of type string"},
      {R"({"url":["a"]})", "json: cannot unmarshal array into field Outer.url of type string"},
      {R"({"limit":1500.5})",
       "json: cannot unmarshal number 1500.5 into field Outer.limit of type int64"},
      {R"({"limit":1e3})",
       "json: cannot unmarshal number 1e3 into field Outer.limit of type int64"},
      {R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.limit of type int64"},
      {R"({"limit":"1500"})", "json: cannot unmarshal string into field Outer.limit of type int64"},
      {R"({"keepAlive":"true"})",
       "json: cannot unmarshal string into field Outer.keepAlive of type bool"},
      {R"({"keepAlive":1})",
       "json: cannot unmarshal number into field Outer.keepAlive of type bool"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into field Outer.ratio of type double"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into field Outer.ratio of type double"},
      {R"({"headers":{"a":1}})",
       "json: cannot unmarshal number into field Outer.headers of type string"},
      {R"({"headers":{"a":{}}})",
       "json: cannot unmarshal object into field Outer.headers of type string"},
      {R"({"headers":[]})",
       "json: cannot unmarshal array into field Outer.headers of type map of strings"},
      {R"({"nested":{"count":"x"}})",
       "json: cannot unmarshal string into field Outer.nested.count of type int64"},
      {R"({"nested":1})", "json: cannot unmarshal number into field Outer.nested of type Inner"},
      {R"({"maybe":"x"})", "json: cannot unmarshal string into field Outer.maybe of type Inner"},
      {R"({"body":{"a":[1,-1e400]}})",
       "json: cannot unmarshal number -1e400 into field Outer.body of type double"},
      {R"({"url":1,"limit":"x"})",
       "json: cannot unmarshal number into field Outer.url of type string"},  // the first fault
      {R"({"nested":{"name":"ok"},"limit":true})",
       "json: cannot unmarshal bool into field Outer.limit of type int64"},
      {"[]", "json: cannot unmarshal array into value of type Outer"},
      {"\"x\"", "json: cannot unmarshal string into value of type Outer"},
      {"12", "json: cannot unmarshal number into value of type Outer"},
      {"true", "json: cannot unmarshal bool into value of type Outer"},
      {"", "EOF"},
      {"{", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto result = decodeBothWays<Outer>(c.Input);
    EXPECT_FALSE(result.ok()) << c.Input;
    EXPECT_FALSE(static_cast<bool>(result)) << c.Input;
    EXPECT_EQ(result.Error, c.Error) << c.Input;
  }
}

TEST(JsonDecode, ArraysOfRecords) {
  const struct {
    const char* Input;
    std::optional<std::vector<Inner>> Items;
  } good[] = {
      {R"({})", std::nullopt},
      {R"({"items":null})", std::nullopt},
      {R"({"items":[]})", std::vector<Inner>{}},
      {R"({"items":[{"name":"a","count":1},{"COUNT":2}]})", std::vector<Inner>{{"a", 1}, {"", 2}}},
      {R"({"items":[null,{"name":"b","x":[1]}]})", std::vector<Inner>{{}, {"b", 0}}},
      {R"({"items":[{"name":"a"}],"items":[{"count":3}]})", std::vector<Inner>{{"", 3}}},
      {R"({"items":[{"name":"a"}],"items":null})", std::nullopt},
  };
  for (const auto& c : good) {
    auto result = decodeBothWays<Listed>(c.Input);
    ASSERT_TRUE(result.ok()) << c.Input << ": " << result.Error;
    EXPECT_EQ(result->Items, c.Items) << c.Input;
  }

  const struct {
    const char* Input;
    const char* Error;
  } bad[] = {
      {R"({"items":{}})", "json: cannot unmarshal object into field Listed.items of type []Inner"},
      {R"({"items":"x"})", "json: cannot unmarshal string into field Listed.items of type []Inner"},
      {R"({"items":[1]})", "json: cannot unmarshal number into field Listed.items of type Inner"},
      {R"({"items":[{},[]]})",
       "json: cannot unmarshal array into field Listed.items of type Inner"},
      {R"({"items":[{"count":"1"}]})",
       "json: cannot unmarshal string into field Listed.items.count of type int64"},
      // A syntax fault after a decoding fault is still the one reported.
      {R"({"items":[1],"after":})", "invalid character '}' looking for beginning of value"},
      {R"({"items":[{},)", "unexpected EOF"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(decodeBothWays<Listed>(c.Input).Error, c.Error) << c.Input;
  }

  // The element count is bounded: a record takes far more memory than "null,".
  auto items = [](std::size_t n) {
    std::string text = R"({"items":[)";
    for (std::size_t i = 0; i < n; ++i) {
      text += i == 0 ? "null" : ",null";
    }
    return text + "]}";
  };
  auto full = decodeBothWays<Listed>(items(json::maxArrayItems));
  ASSERT_TRUE(full.ok()) << full.Error;
  EXPECT_EQ(full->Items->size(), json::maxArrayItems);
  EXPECT_EQ(decodeBothWays<Listed>(items(json::maxArrayItems + 1)).Error,
            "json: cannot unmarshal array of more than 10000 elements into field Listed.items of "
            "type []Inner");
}

TEST(JsonDecode, OptionalStrings) {
  const struct {
    const char* Input;
    std::optional<std::string> Text;
    const char* Error;
  } cases[] = {
      {R"({})", std::nullopt, ""},
      {R"({"text":null})", std::nullopt, ""},
      {R"({"text":""})", "", ""},
      {R"({"TEXT":"a\u0000b"})", std::string("a\0b", 3), ""},
      {R"({"text":"a","text":null})", std::nullopt, ""},
      {R"({"text":1})", std::nullopt,
       "json: cannot unmarshal number into field Maybe.text of type string"},
      {R"({"text":{}})", std::nullopt,
       "json: cannot unmarshal object into field Maybe.text of type string"},
  };
  for (const auto& c : cases) {
    auto result = decodeBothWays<MaybeText>(c.Input);
    EXPECT_EQ(result.Error, c.Error) << c.Input;
    EXPECT_EQ(result->Text, c.Text) << c.Input;
  }
}

TEST(JsonDecode, FreeFormValueKeepsKindsOrderAndDuplicates) {
  for (const char* body : {R"("text")", "true", "false", "1.50", "[1,\"a\",null,{}]",
                           R"({"b":1,"a":{"c":[]},"b":2})"}) {
    auto result = decodeBothWays<Outer>(std::string(R"({"body":)") + body + "}");
    ASSERT_TRUE(result.ok()) << body << ": " << result.Error;
    ASSERT_TRUE(result->Body.has_value()) << body;
    EXPECT_EQ(*result->Body, parsed(body)) << body;
  }
}

TEST(JsonEncodeCompact, SortsMembersAndWritesNumbersFromTheirDouble) {
  const struct {
    std::string Input;
    std::string Expected;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"null", "null"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},                    // the later duplicate wins
      {R"({"ab":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"ab":1})"},  // byte order
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},
      {"[1.0,1e2,0.0000001,9007199254740993,-0,-0.0,1.5E300,0.000001,1e21]",
       "[1,100,1e-7,9007199254740992,-0,-0,1.5e+300,0.000001,1e+21]"},
      {R"("<a&b>\u2028")", R"("\u003ca\u0026b\u003e\u2028")"},
      {"\"\xFF\"", R"("\ufffd")"},
      // Names are sorted and merged as they are written, bytes that are not UTF-8 as U+FFFD.
      {"{\"\xE2\":1,\"z\":2,\"\xE9\":3,\"\xC3\":4,\"\xC3\xA9\":5}",
       "{\"z\":2,\"\xC3\xA9\":5,\"\\ufffd\":4}"},
      {R"({"z":[{"b":null,"a":true}],"a":"x","m":{"y":[[],{}],"x":false}})",
       R"({"a":"x","m":{"x":false,"y":[[],{}]},"z":[{"a":true,"b":null}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encodeCompact(parsed(c.Input)), c.Expected) << c.Input;
    // Read straight from the text, the value is written the same way.
    const auto sent = json::readJson<Sent>(R"({"body":)" + c.Input + "}");
    ASSERT_TRUE(sent.ok()) << c.Input << ": " << sent.Error;
    EXPECT_EQ(sent->Body ? json::encodeCompact(*sent->Body) : "null", c.Expected) << c.Input;
  }
}

// `count` members named by `name(i)`, each with the value i, in document order.
std::string objectOf(std::size_t count, std::string (*name)(std::size_t)) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    text += (i > 0 ? "," : "") + ("\"" + name(i) + "\":") + std::to_string(i);
  }
  return text + "}";
}

TEST(JsonFreeFormText, MatchesTheTreeEncodingForEveryObjectShape) {
  const std::string big(70000, 'x');  // longer than one piece of the string escaper
  const std::string cases[] = {
      // in order; reversed (reordered in place); a repeated name; many members reversed and
      // repeated (reordered through a copy)
      objectOf(5, [](std::size_t i) { return std::string(1, static_cast<char>('a' + i)); }),
      objectOf(5, [](std::size_t i) { return std::string(1, static_cast<char>('e' - i)); }),
      R"({"b":{"y":1,"x":[{"d":0,"c":1}]},"a":2,"b":3,"a":[4]})",
      objectOf(300, [](std::size_t i) { return std::to_string((1000 - i) % 97); }),
      // names that sort by what a reader sees, not by their escapes
      R"({"\u003c":1,"A":2,"\"":3,"\n":4,"\u0041":5,"\ud800":6,"\uFFFD":7})",
      "{\"\xE9\":1,\"\xEF\xBF\xBD\":2,\"z\":3}",
      // long strings: escapes and a multi-byte character across the escaper's pieces
      "[\"" + big + "\\u00e9<\u2028\xE2\x82\xAC" + big + "\xF0\x9F\x98\x80\"]",
      "{\"" + big + "\xC3\xA9\":\"" + std::string(65535, 'y') + "\xE2\x82\xAC\xE2\"}",
  };
  for (const auto& body : cases) {
    const auto sent = json::readJson<Sent>(R"({"body":)" + body + "}");
    ASSERT_TRUE(sent.ok()) << body.substr(0, 80) << ": " << sent.Error;
    ASSERT_TRUE(sent->Body.has_value());
    EXPECT_EQ(json::encodeCompact(*sent->Body), json::encodeCompact(parsed(body)))
        << body.substr(0, 80);
  }
}

TEST(JsonFreeFormText, KeepsStringsAsTheirBytesAndRefusesOverflowingNumbers) {
  const auto text = json::readJson<Sent>(R"({"body":"a\u003c\n"})");
  ASSERT_TRUE(text.ok()) << text.Error;
  EXPECT_EQ(text->Body->kind(), json::Value::Kind::String);
  EXPECT_EQ(text->Body->Text, "a<\n");
  // The first number in document order that does not fit a double is named; a later syntax
  // fault wins over it.
  EXPECT_EQ(json::readJson<Sent>(R"({"body":[1,{"b":-1e999,"a":1e400}]})").Error,
            "json: cannot unmarshal number -1e999 into field Sent.body of type double");
  EXPECT_EQ(json::readJson<Sent>(R"({"body":[1e400,}]})").Error,
            "invalid character '}' looking for beginning of value");
}

// Builds [[[...0...]]] with `depth` arrays without recursion.
json::Value deepArray(std::size_t depth) {
  json::Value v = json::Value::number(0);
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<json::Value> items;
    items.push_back(std::move(v));
    v = json::Value::array(std::move(items));
  }
  return v;
}

TEST(JsonValue, DeepTreesNeedNoRecursion) {
  constexpr std::size_t depth = 100000;
  json::Value deep = deepArray(depth);
  json::Value copy = deep;
  EXPECT_TRUE(copy == deep);
  const std::string text = json::encodeCompact(copy);
  EXPECT_EQ(text, std::string(depth, '[') + "0" + std::string(depth, ']'));
  std::optional<json::Value> boxed = std::move(copy);
  boxed.reset();
  // Assigning a subtree to its own root releases the rest without recursion.
  deep = std::move(deep.items()[0]);
  EXPECT_EQ(deep.kind(), json::Value::Kind::Array);
  EXPECT_FALSE(deep == deepArray(depth));
  EXPECT_TRUE(deep == deepArray(depth - 1));
}

TEST(JsonValue, ComparesStructurally) {
  EXPECT_TRUE(parsed(R"({"a":[1,"x",null]})") == parsed(R"({"a":[1.0,"x",null]})"));
  EXPECT_FALSE(parsed(R"({"a":1})") == parsed(R"({"b":1})"));
  EXPECT_FALSE(parsed(R"({"a":1,"b":2})") == parsed(R"({"b":2,"a":1})"));
  EXPECT_FALSE(parsed("[1]") == parsed("[1,2]"));
  EXPECT_FALSE(parsed("true") == parsed("false"));
  EXPECT_FALSE(parsed("\"1\"") == parsed("1"));
}

}  // namespace
}  // namespace engine
