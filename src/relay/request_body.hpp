#pragma once
// The body a relay sends, read from the page's "body", "bodyEncoding" and "multipart" members:
// a text body as its bytes, a base64 body decoded, or the parts of a multipart/form-data body
// with their data decoded. Pure: no I/O, no curl (relay/form_mime builds libcurl's form).
//
// Large texts are taken over from the page's request and decoded where they lie (base64 is
// decoded in place), so a body is held once, not once as text and once as bytes.
#include "relay/hop_request.hpp"
#include "relay/proxy_request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// Content-Type sent with a base64 body when the page names none, and with a part that names a
/// file but no type.
inline constexpr std::string_view binaryContentType = "application/octet-stream";

/// What the page's body members ask to send, or why they cannot be sent.
struct PageBody {
  /// "body" as the bytes to send; absent when there is none (or "multipart" replaces it).
  std::optional<std::string> Bytes;
  bool Binary = false;  ///< Bytes were sent as base64
  /// "multipart": the parts to send, data decoded; absent when the page gave no "multipart".
  std::optional<std::vector<FormPart>> Form;
  /// Why the members cannot be sent, e.g. `bodyEncoding "base64": body is not valid base64
  /// (byte '!' at offset 6 is not a base64 character)`; empty when they can.
  std::string Error;
};

/// Reads the body members of `request`, moving their texts out of it. Rules:
///  - "bodyEncoding" is "" or "utf8" (a "body" text is sent as its bytes, any other JSON value as
///    its compact JSON, as before) or "base64" ("body" must then be a JSON string of padded
///    standard base64; absent or null means no body); any other value is an error;
///  - "multipart", when present (an empty array included), replaces "body", which is then not
///    read; each part needs a non-empty "name" and exactly one of "value" (text, sent as its
///    bytes) and "data" (base64 text); "filename" and "contentType" are optional
///    (a part with a filename and no type is sent as application/octet-stream); a name, filename
///    or type holding a control byte is an error.
PageBody takePageBody(ProxyRequest& request);

}  // namespace engine
