#include "watch/change_notice.hpp"

#include "json/writer.hpp"

namespace engine {

std::string buildChangeNotice(std::string_view collectionID, std::string_view filePath,
                              std::string_view content, std::int64_t timestampMs) {
  std::string out;
  out.reserve(content.size() + filePath.size() + collectionID.size() + 96);
  json::Writer writer(out, json::Escaping::Html);
  writer.beginObject();
  writer.key("collectionId");
  writer.string(collectionID);
  writer.key("content");
  writer.string(content);
  writer.key("filePath");
  writer.string(filePath);
  writer.key("timestamp");
  writer.integer(timestampMs);
  writer.key("type");
  writer.string("spec_file_changed");
  writer.endObject();
  return out;
}

}  // namespace engine
