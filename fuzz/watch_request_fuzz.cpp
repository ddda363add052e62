// Fuzz target for decodeWatchSpecRequest, the decoder of the body posted to /watch-spec. It fails
// exactly when the parser fails or the value does not fit the record, it gives what decoding the
// parsed tree gives (record and fault text alike), and a decoded record
// written back as JSON by the engine's writer decodes to the same record (texts that are not
// valid UTF-8 come back with U+FFFD in place of each bad byte, as the writer promises).
#include "fuzz_support.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"
#include "watch/watch_request.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine;
  const std::string_view input = engine::fuzz::asText(data, size);
  const auto decoded = decodeWatchSpecRequest(input);
  json::ParseResult parsed = json::parseFirstValue(input);
  if (parsed.ok()) {
    const auto reference = json::decodeRoot<WatchSpecRequest>(parsed.Root);
    ENGINE_FUZZ_CHECK(decoded.Error == reference.Error);
    if (decoded.ok()) {
      ENGINE_FUZZ_CHECK(decoded->FilePath == reference->FilePath &&
                        decoded->CollectionID == reference->CollectionID);
    }
    parsed = json::parseFirstValue(input);  // decodeRoot may have moved texts out of the tree
  }
  if (!parsed.ok()) {
    ENGINE_FUZZ_CHECK(!decoded.ok() && decoded.Error == parsed.Error);
    return 0;
  }
  const auto kind = parsed.Root.kind();
  const bool fits = kind == json::Value::Kind::Null || kind == json::Value::Kind::Object;
  if (!fits) {
    ENGINE_FUZZ_CHECK(!decoded.ok() && decoded.Error.starts_with("json: cannot unmarshal "));
    return 0;
  }
  if (!decoded.ok()) {
    ENGINE_FUZZ_CHECK(decoded.Error.starts_with("json: cannot unmarshal "));
    return 0;
  }

  std::string written;
  json::Writer w(written);
  w.beginObject();
  w.key("filePath");
  w.string(decoded->FilePath);
  w.key("collectionId");
  w.string(decoded->CollectionID);
  w.endObject();
  ENGINE_FUZZ_CHECK(engine::fuzz::isValidUTF8(written));
  const auto again = decodeWatchSpecRequest(written);
  ENGINE_FUZZ_CHECK(again.ok());
  ENGINE_FUZZ_CHECK(again->FilePath == engine::fuzz::replaceInvalidUTF8(decoded->FilePath));
  ENGINE_FUZZ_CHECK(again->CollectionID == engine::fuzz::replaceInvalidUTF8(decoded->CollectionID));
  return 0;
}
