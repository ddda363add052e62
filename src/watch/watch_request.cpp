#include "watch/watch_request.hpp"

#include <array>

namespace engine {

template <>
struct json::Schema<WatchSpecRequest> {
  static constexpr std::string_view Name = "WatchSpecRequest";
  static constexpr std::array Fields{
      json::field<&WatchSpecRequest::FilePath>("filePath"),
      json::field<&WatchSpecRequest::CollectionID>("collectionId"),
  };
};

json::DecodeResult<WatchSpecRequest> decodeWatchSpecRequest(std::string_view body) {
  return json::decodeJson<WatchSpecRequest>(body);
}

}  // namespace engine
