#pragma once
// WatchSpecRequest, the body of POST /watch-spec, and its decoder (JSON input rules of
// json/decode.hpp). Pure: no I/O.
#include "json/decode.hpp"

#include <array>
#include <string>
#include <string_view>

namespace engine {

struct WatchSpecRequest {
  std::string FilePath;      ///< "filePath"
  std::string CollectionID;  ///< "collectionId"
};

// The JSON members (also used by the tree decoder that the fuzz target compares with).
template <>
struct json::Schema<WatchSpecRequest> {
  static constexpr std::string_view Name = "WatchSpecRequest";
  static constexpr std::array Fields{
      json::field<&WatchSpecRequest::FilePath>("filePath"),
      json::field<&WatchSpecRequest::CollectionID>("collectionId"),
  };
};

/// Decodes the first JSON value of `body` into a fresh WatchSpecRequest. A top-level null gives
/// the empty record; any other non-object value, an empty body ("EOF") or a syntax error fails.
json::DecodeResult<WatchSpecRequest> decodeWatchSpecRequest(std::string_view body);

}  // namespace engine
