/*
 * Turns the body members of a page's request into raw bytes or form parts ready to send.
 * takePageBody checks the encoding, then lets multipart win over body; takePart validates and
 * fills one part, and both paths decode through decodeBase64Text. Failure travels as text: an
 * empty error string means success, so it is tested after each call. Texts are moved out of the
 * request, so its body members can't be read a second time.
 */
#include "relay/request_body.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <utility>

namespace engine {

namespace {

constexpr std::string_view base64Encoding = "base64";

bool hasControlByte(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // byte without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

/// Decodes `text` in place; the fault as a phrase ("" when it decoded).
std::string decodeBase64Text(std::string& text) {
  // Taken before the call, which works in the same string: a fault is described against the length
  // of the encoded text.
  const std::size_t length = text.size();
  const Base64Fault fault = base64DecodeInPlace(text);
  return fault ? describeBase64Fault(fault, length) : std::string();
}

/// The error texts of part `index` begin with this: `multipart[1] ("file")`.
std::string partLabel(std::size_t index, std::string_view name) {
  std::string label = "multipart[" + std::to_string(index) + "]";
  if (!name.empty()) {
    label += " (" + quotedText(name) + ")";
  }
  return label;
}

/// One page part as sent, or the reason it cannot be (Error set).
FormPart takePart(MultipartField& field, std::size_t index, std::string& error) {
  FormPart part;
  const std::string label = partLabel(index, field.Name);
  if (field.Name.empty()) {
    error = label + ": a part needs a \"name\"";
    return part;
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"name", &field.Name}, {"filename", &field.Filename}, {"contentType", &field.ContentType}};
  for (const auto& [member, text] : texts) {
    if (hasControlByte(*text)) {
      error = label + ": \"" + std::string(member) + "\" holds a control character";
      return part;
    }
  }
  // Presence is tested, not content: an empty "value" still counts, and gives a part with no
  // bytes.
  if (field.Value && field.Data) {
    error = label + ": a part has \"value\" or \"data\", not both";
    return part;
  }
  if (!field.Value && !field.Data) {
    error = label + ": a part needs \"value\" (text) or \"data\" (base64)";
    return part;
  }
  if (field.Value) {
    part.Data = std::move(*field.Value);
  } else {
    part.Data = std::move(*field.Data);
    if (std::string fault = decodeBase64Text(part.Data); !fault.empty()) {
      error = label + ": \"data\" is not valid base64 (" + fault + ")";
      return part;
    }
  }
  part.Name = std::move(field.Name);
  part.Filename = std::move(field.Filename);
  part.ContentType = std::move(field.ContentType);
  // Tests the part's own members, since those of `field` have just been moved from.
  if (part.ContentType.empty() && !part.Filename.empty()) {
    part.ContentType = binaryContentType;
  }
  return part;
}

}  // namespace

PageBody takePageBody(ProxyRequest& request) {
  PageBody out;
  const bool base64 = request.BodyEncoding == base64Encoding;
  // Runs before the multipart branch, so an unknown encoding fails the request even when no body
  // would be read. The match is exact: "BASE64" is refused.
  if (!base64 && !request.BodyEncoding.empty() && request.BodyEncoding != "utf8") {
    out.Error = "bodyEncoding " + quotedText(request.BodyEncoding) +
                " is not supported (use \"base64\", or \"utf8\" for text)";
    return out;
  }
  if (request.Multipart) {
    std::vector<FormPart> parts;
    parts.reserve(request.Multipart->size());
    for (std::size_t i = 0; i < request.Multipart->size(); ++i) {
      // A failed part is pushed too, but the list is local and dropped on return, so Form stays
      // absent on error.
      parts.push_back(takePart((*request.Multipart)[i], i, out.Error));
      if (!out.Error.empty()) {
        return out;
      }
    }
    out.Form = std::move(parts);
    return out;
  }
  if (!request.Body || request.Body->isNull()) {
    return out;
  }
  if (!base64) {
    out.Bytes = std::move(request.Body->Text);
    return out;
  }
  // Other kinds carry their JSON text, which could decode by accident: the number 1234 is four
  // valid base64 characters, or three bytes.
  if (request.Body->kind() != json::Value::Kind::String) {
    out.Error = "bodyEncoding \"base64\": body must be a JSON string of base64 text";
    return out;
  }
  // Decoded in a local, so Bytes stays absent if the text is faulty.
  std::string bytes = std::move(request.Body->Text);
  if (std::string fault = decodeBase64Text(bytes); !fault.empty()) {
    out.Error = "bodyEncoding \"base64\": body is not valid base64 (" + fault + ")";
    return out;
  }
  out.Bytes = std::move(bytes);
  out.Binary = true;
  return out;
}

}  // namespace engine
