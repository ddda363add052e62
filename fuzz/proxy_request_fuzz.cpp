// Fuzz target for decodeProxyRequest, the decoder of the body posted to /proxy and /sse. Besides
// never failing badly, it checks:
//  - the size limit: decoding a prefix of the body as "cut at the limit" either succeeds with the
//    very record that the whole body gives, reports "http: request body too large", or fails
//    with the same fault as the whole body; an uncut body never reports the limit;
//  - the free-form "body" member, which the relay writes out again, encodes as valid UTF-8 JSON
//    that reads back to the same encoding (once bytes that were not UTF-8 have become U+FFFD);
//  - the decoder, which reads the text straight into the record, gives exactly what parsing the
//    text into a tree and decoding that tree gives (the engine's earlier way, kept as the
//    reference): the same record, the same "body" text, the same fault text;
//  - the body members (takePageBody) give either a reason or a body: base64 that decoded
//    encodes back to text that decodes to the same bytes, and parts with a name and no control
//    byte in name, filename or type;
//  - the "include" list gives either a reason or what it asks for, never both.
#include "base/base64.hpp"
#include "fuzz_support.hpp"
#include "json/decode.hpp"
#include "json/free_form.hpp"
#include "json/parser.hpp"
#include "json/value.hpp"
#include "relay/include_list.hpp"
#include "relay/proxy_request.hpp"
#include "relay/request_body.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace engine;

bool sameAuth(const AuthConfig& a, const AuthConfig& b) {
  return a.Type == b.Type && a.Bearer.Token == b.Bearer.Token &&
         a.Basic.Username == b.Basic.Username && a.Basic.Password == b.Basic.Password &&
         a.ApiKey.Key == b.ApiKey.Key && a.ApiKey.Value == b.ApiKey.Value &&
         a.ApiKey.AddTo == b.ApiKey.AddTo;
}

bool sameSettings(const RequestSettings& a, const RequestSettings& b) {
  return a.FollowRedirects == b.FollowRedirects && a.VerifySSL == b.VerifySSL &&
         a.TimeoutMs == b.TimeoutMs && a.EncodeURL == b.EncodeURL;
}

bool sameRequest(const ProxyRequest& a, const ProxyRequest& b) {
  if (a.Method != b.Method || a.URL != b.URL || a.Headers != b.Headers || a.Body != b.Body ||
      a.BodyEncoding != b.BodyEncoding || a.Multipart != b.Multipart || a.Proxy != b.Proxy ||
      a.Include != b.Include || a.Tls != b.Tls) {
    return false;
  }
  if (a.Auth.has_value() != b.Auth.has_value() || (a.Auth && !sameAuth(*a.Auth, *b.Auth))) {
    return false;
  }
  return a.Settings.has_value() == b.Settings.has_value() &&
         (!a.Settings || sameSettings(*a.Settings, *b.Settings));
}

// The reference: the whole first value parsed into a tree, then decoded from it.
json::DecodeResult<ProxyRequest> decodeThroughTree(std::string_view body, bool truncatedAtLimit) {
  json::ParseResult parsed = json::parseFirstValue(body, !truncatedAtLimit);
  if (!parsed.ok()) {
    json::DecodeResult<ProxyRequest> result;
    result.Error = truncatedAtLimit && parsed.RanOutOfInput ? std::string(bodyTooLargeText)
                                                            : std::move(parsed.Error);
    return result;
  }
  return json::decodeRoot<ProxyRequest>(parsed.Root);
}

void checkSameAsTree(std::string_view body, bool truncatedAtLimit,
                     const json::DecodeResult<ProxyRequest>& direct) {
  const auto reference = decodeThroughTree(body, truncatedAtLimit);
  ENGINE_FUZZ_CHECK(direct.Error == reference.Error);
  if (direct.ok()) {
    ENGINE_FUZZ_CHECK(sameRequest(*direct, *reference));
  }
}

void checkCut(std::string_view input, std::size_t cut,
              const json::DecodeResult<ProxyRequest>& whole) {
  const auto prefix = decodeProxyRequest(input.substr(0, cut), /*truncatedAtLimit=*/true);
  checkSameAsTree(input.substr(0, cut), true, prefix);
  if (prefix.ok()) {
    ENGINE_FUZZ_CHECK(whole.ok() && sameRequest(*prefix, *whole));
  } else if (prefix.Error != bodyTooLargeText) {
    ENGINE_FUZZ_CHECK(!whole.ok() && whole.Error == prefix.Error);
  }
}

void checkBody(const json::FreeFormValue& body) {
  const std::string encoded = json::encodeCompact(body);
  ENGINE_FUZZ_CHECK(engine::fuzz::isValidUTF8(encoded));
  const json::ParseResult again = json::parseFirstValue(encoded);
  ENGINE_FUZZ_CHECK(again.ok() && again.End == encoded.size());
  const std::string reencoded = json::encodeCompact(again.Root);
  // Stable, except that bytes written as \ufffd (not valid UTF-8) read back as a real U+FFFD.
  if (encoded.find("\\ufffd") == std::string::npos) {
    ENGINE_FUZZ_CHECK(reencoded == encoded);
  }
  const json::ParseResult third = json::parseFirstValue(reencoded);
  ENGINE_FUZZ_CHECK(third.ok() && json::encodeCompact(third.Root) == reencoded);
}

bool hasControlByte(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      return true;
    }
  }
  return false;
}

void checkPageBody(ProxyRequest request) {
  const PageBody body = takePageBody(request);
  if (!body.Error.empty()) {
    ENGINE_FUZZ_CHECK(!body.Bytes && !body.Form);
    return;
  }
  ENGINE_FUZZ_CHECK(!(body.Bytes && body.Form));
  if (body.Binary) {
    ENGINE_FUZZ_CHECK(body.Bytes.has_value());
    ENGINE_FUZZ_CHECK(base64Decode(base64Encode(*body.Bytes)) == body.Bytes);
  }
  if (body.Form) {
    for (const FormPart& part : *body.Form) {
      ENGINE_FUZZ_CHECK(!part.Name.empty() && !hasControlByte(part.Name) &&
                        !hasControlByte(part.Filename) && !hasControlByte(part.ContentType));
    }
  }
}

void checkInclude(const ProxyRequest& request) {
  const IncludeList include = readIncludeList(request.Include);
  if (!include.Error.empty()) {
    ENGINE_FUZZ_CHECK(!include.Connection && request.Include &&
                      include.Error.starts_with("include"));
  } else if (include.Connection) {
    ENGINE_FUZZ_CHECK(request.Include && request.Include->kind() == json::Value::Kind::Array);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = engine::fuzz::asText(data, size);
  const auto whole = decodeProxyRequest(input, /*truncatedAtLimit=*/false);
  ENGINE_FUZZ_CHECK(whole.ok() != !whole.Error.empty());
  ENGINE_FUZZ_CHECK(whole.Error != bodyTooLargeText);
  checkSameAsTree(input, false, whole);
  if (whole.ok() && whole->Body) {
    ENGINE_FUZZ_CHECK(!whole->Body->isNull());
    checkBody(*whole->Body);
  }
  if (whole.ok()) {
    checkPageBody(*whole);
    checkInclude(*whole);
  }
  checkCut(input, size, whole);
  if (size > 0) {
    checkCut(input, size - 1, whole);
    checkCut(input, size / 2, whole);
  }
  return 0;
}
