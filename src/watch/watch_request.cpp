/*
 * Decodes a registration body with the JSON reader, guided by WatchSpecRequest's schema.
 */
#include "watch/watch_request.hpp"

namespace engine {

json::DecodeResult<WatchSpecRequest> decodeWatchSpecRequest(std::string_view body) {
  return json::readJson<WatchSpecRequest>(body);
}

}  // namespace engine
