#pragma once
// The change notice that the spec watcher sends to the pages of the change hub: one compact JSON
// object with the members "collectionId", "content", "filePath", "timestamp" and "type", in that
// (sorted) order, without a trailing newline. Pure, no I/O.
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

/// Encodes the notice for a file whose new content is `content`. The content is taken as UTF-8:
/// invalid bytes become \ufffd, and '<', '>', '&' are escaped, so the message is always valid
/// UTF-8 and valid JSON. `timestampMs`: milliseconds since the Unix epoch.
std::string buildChangeNotice(std::string_view collectionID, std::string_view filePath,
                              std::string_view content, std::int64_t timestampMs);

/// The notice around its content, for a content escaped piece by piece (json::StringEscaper)
/// straight into the notice: Head, then the content's escaped text, then Tail is exactly
/// buildChangeNotice's output.
struct ChangeNoticeFrame {
  std::string Head;  ///< up to and including the opening quote of "content"
  std::string Tail;  ///< from the closing quote of "content" to the end
};

ChangeNoticeFrame changeNoticeFrame(std::string_view collectionID, std::string_view filePath,
                                    std::int64_t timestampMs);

}  // namespace engine
