// Fuzz target for the JSON reader and writer. Whatever the request-body parser accepts, the
// encoder writes as valid UTF-8 JSON without raw control bytes, '<', '>', '&', U+2028 or U+2029;
// that text parses back completely, to a value that encodes to the same text again. The parser
// gives the same value whether or not it is told that more input may follow, unless the value
// reaches the end of the input. Any bytes written as a JSON string read back as the same text,
// with U+FFFD for each byte that is not part of valid UTF-8; any double written reads back as
// the same double. The pull reader gives the parser's outcome for every input (the same fault
// text, the same end), and writes the value straight from the text as encodeCompact writes the
// parsed tree, up to the first number beyond the double range, where it stops.
#include "fuzz_support.hpp"
#include "json/parser.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace engine;
using engine::fuzz::isValidUTF8;

void checkEncoderOutput(std::string_view encoded) {
  ENGINE_FUZZ_CHECK(isValidUTF8(encoded));
  for (char c : encoded) {
    const auto b = static_cast<unsigned char>(c);
    ENGINE_FUZZ_CHECK(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  ENGINE_FUZZ_CHECK(encoded.find("\xE2\x80\xA8") == std::string_view::npos);
  ENGINE_FUZZ_CHECK(encoded.find("\xE2\x80\xA9") == std::string_view::npos);
}

bool hasOverflowingNumber(const json::Value& value) {
  std::vector<const json::Value*> pending{&value};  // no recursion: values nest 10000 deep
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->kind() == json::Value::Kind::Number && !std::isfinite(v->asNumber())) {
      return true;
    }
    for (const auto& item : v->items()) {
      pending.push_back(&item);
    }
    for (const auto& m : v->members()) {
      pending.push_back(&m.Val);
    }
  }
  return false;
}

void checkDirectCompact(std::string_view input, const json::ParseResult& first) {
  json::Reader reader(input, /*inputComplete=*/true);
  std::string out;
  std::string overflow;
  const bool ok = reader.startRoot() && reader.writeCompact(out, overflow) && reader.finishRoot();
  if (!ok && !reader.failed()) {
    // Stopped at a number beyond the double range: the rest still reads as the parser read it.
    ENGINE_FUZZ_CHECK(!overflow.empty());
    reader.skipRest();
    reader.finishRoot();
    if (first.ok()) {
      ENGINE_FUZZ_CHECK(!reader.failed() && hasOverflowingNumber(first.Root));
      return;
    }
  }
  if (!first.ok()) {
    ENGINE_FUZZ_CHECK(reader.failed() && reader.error() == first.Error &&
                      reader.ranOutOfInput() == first.RanOutOfInput);
    return;
  }
  ENGINE_FUZZ_CHECK(ok && out == json::encodeCompact(first.Root));
  ENGINE_FUZZ_CHECK(static_cast<std::size_t>(reader.cursor() - input.data()) == first.End);
}

void checkValueRoundTrip(std::string_view input) {
  const json::ParseResult first = json::parseFirstValue(input);
  const json::ParseResult partial = json::parseFirstValue(input, /*inputComplete=*/false);
  checkDirectCompact(input, first);
  if (!first.ok()) {
    ENGINE_FUZZ_CHECK(first.Root.isNull());
    // Less input cannot make a broken value whole.
    ENGINE_FUZZ_CHECK(!partial.ok());
    return;
  }
  ENGINE_FUZZ_CHECK(first.End > 0 && first.End <= input.size());
  if (partial.ok()) {
    ENGINE_FUZZ_CHECK(partial.End == first.End && partial.Root == first.Root);
  } else {
    ENGINE_FUZZ_CHECK(partial.RanOutOfInput && first.End == input.size());
  }
  // The value is the same when read from exactly its own bytes.
  const json::ParseResult own = json::parseFirstValue(input.substr(0, first.End));
  ENGINE_FUZZ_CHECK(own.ok() && own.End == first.End && own.Root == first.Root);

  const std::string encoded = json::encodeCompact(first.Root);
  checkEncoderOutput(encoded);
  const json::ParseResult again = json::parseFirstValue(encoded);
  ENGINE_FUZZ_CHECK(again.ok() && again.End == encoded.size());
  const std::string reencoded = json::encodeCompact(again.Root);
  // The encoding is stable, except that a byte written as \ufffd because it was not valid UTF-8
  // reads back as a real U+FFFD, which is then written as it is.
  if (encoded.find("\\ufffd") == std::string::npos) {
    ENGINE_FUZZ_CHECK(reencoded == encoded);
  }
  // A value read from encoder output is a fixed point: it reads back equal to itself and encodes
  // to the same text again.
  const json::ParseResult third = json::parseFirstValue(reencoded);
  ENGINE_FUZZ_CHECK(third.ok() && third.Root == again.Root);
  ENGINE_FUZZ_CHECK(json::encodeCompact(third.Root) == reencoded);

  std::string appended = "x";
  json::appendCompact(appended, first.Root);
  ENGINE_FUZZ_CHECK(appended == "x" + encoded);
}

void checkStringRoundTrip(std::string_view input, json::Escaping escaping) {
  std::string out;
  json::appendString(out, input, escaping);
  ENGINE_FUZZ_CHECK(isValidUTF8(out));
  const json::ParseResult parsed = json::parseFirstValue(out);
  ENGINE_FUZZ_CHECK(parsed.ok() && parsed.End == out.size());
  ENGINE_FUZZ_CHECK(parsed.Root.kind() == json::Value::Kind::String);
  ENGINE_FUZZ_CHECK(parsed.Root.asString() == engine::fuzz::replaceInvalidUTF8(input));
  if (escaping == json::Escaping::Html) {
    checkEncoderOutput(out);
  }
}

void checkDouble(std::string_view input) {
  if (input.size() < sizeof(double)) {
    return;
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, input.data(), sizeof bits);
  const double value = std::bit_cast<double>(bits);
  std::string out;
  json::appendDouble(out, value);
  if (!std::isfinite(value)) {
    ENGINE_FUZZ_CHECK(out == "null");
    return;
  }
  const json::ParseResult parsed = json::parseFirstValue(out);
  ENGINE_FUZZ_CHECK(parsed.ok() && parsed.End == out.size());
  ENGINE_FUZZ_CHECK(parsed.Root.kind() == json::Value::Kind::Number);
  ENGINE_FUZZ_CHECK(std::bit_cast<std::uint64_t>(parsed.Root.asNumber()) == bits);
  const double magnitude = std::fabs(value);
  const bool exponentForm = value != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  ENGINE_FUZZ_CHECK((out.find('e') != std::string::npos) == exponentForm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = engine::fuzz::asText(data, size);
  checkValueRoundTrip(input);
  checkStringRoundTrip(input, json::Escaping::Html);
  checkStringRoundTrip(input, json::Escaping::Log);
  checkDouble(input);
  return 0;
}
