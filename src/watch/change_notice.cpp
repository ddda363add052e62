/*
 * Puts a change notice together as text: the members before the content, the content escaped for
 * JSON and HTML, then the rest. The two outer pieces come from the same function that piecewise
 * callers use, so both routes give identical bytes.
 */
#include "watch/change_notice.hpp"

#include "json/writer.hpp"

namespace engine {

std::string buildChangeNotice(std::string_view collectionID, std::string_view filePath,
                              std::string_view content, std::int64_t timestampMs) {
  const ChangeNoticeFrame frame = changeNoticeFrame(collectionID, filePath, timestampMs);
  std::string out;
  out.reserve(frame.Head.size() + content.size() + frame.Tail.size());
  out.append(frame.Head);
  json::StringEscaper escaper(json::Escaping::Html);
  escaper.add(out, content);
  // Must come before the tail: it may still write to the string value.
  escaper.finish(out);
  out.append(frame.Tail);
  return out;
}

ChangeNoticeFrame changeNoticeFrame(std::string_view collectionID, std::string_view filePath,
                                    std::int64_t timestampMs) {
  ChangeNoticeFrame frame;
  frame.Head.append(R"({"collectionId":)");
  json::appendString(frame.Head, collectionID, json::Escaping::Html);
  // Leaves the string open; the tail starts with its closing quote.
  frame.Head.append(R"(,"content":")");
  frame.Tail.append(R"(","filePath":)");
  json::appendString(frame.Tail, filePath, json::Escaping::Html);
  frame.Tail.append(R"(,"timestamp":)").append(std::to_string(timestampMs));
  frame.Tail.append(R"(,"type":"spec_file_changed"})");
  return frame;
}

}  // namespace engine
