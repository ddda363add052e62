// Fuzz target for readPageProxy, the reader of the proxy URL a page names for one request. Besides
// never failing badly, it checks:
//  - a proxy that reads gives a URL of scheme, host and port only, which reads again to itself
//    with no credentials; an error always starts with `invalid proxy URL "`;
//  - the password never shows in an error: an input holding two 0xFF bytes is taken as head,
//    password and tail around them, and the text read is head + ":" + password + "@" + tail.
//    When the head holds "://" (so that the ':' added is the one before a password), a password
//    of 3 bytes or more that holds a '~' (a byte no fixed part of an error holds), none of the
//    bytes that the error adds around the text it quotes ('*' of the mask, '"' and '\\') and
//    appears only once in the text must not appear in the error text.
#include "fuzz_support.hpp"
#include "relay/page_proxy.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace engine;

void checkReading(std::string_view text, const PageProxyReading& r) {
  if (!r.Error.empty()) {
    ENGINE_FUZZ_CHECK(r.Error.starts_with("invalid proxy URL \""));
    return;
  }
  if (text.empty()) {
    ENGINE_FUZZ_CHECK(r.Proxy.URL.empty());
    return;
  }
  ENGINE_FUZZ_CHECK(r.Proxy.URL.find('@') == std::string::npos);
  const PageProxyReading again = readPageProxy(r.Proxy.URL);
  ENGINE_FUZZ_CHECK(again.Error.empty());
  ENGINE_FUZZ_CHECK(again.Proxy.URL == r.Proxy.URL);
  ENGINE_FUZZ_CHECK(again.Proxy.Username.empty() && again.Proxy.Password.empty());
  ENGINE_FUZZ_CHECK(r.Proxy.Username.find('\0') == std::string::npos);
  ENGINE_FUZZ_CHECK(r.Proxy.Password.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  if (input.find('\xff') == std::string_view::npos) {
    checkReading(input, readPageProxy(input));
    return 0;
  }
  const std::string_view head = fuzz::takeField(input, '\xff');
  const std::string_view password = fuzz::takeField(input, '\xff');
  const std::string_view tail = input;
  const std::string text =
      std::string(head) + ":" + std::string(password) + "@" + std::string(tail);
  const PageProxyReading r = readPageProxy(text);
  checkReading(text, r);
  if (head.find("://") != std::string_view::npos && password.size() >= 3 &&
      password.find('~') != std::string_view::npos &&
      password.find_first_of("*\"\\") == std::string_view::npos &&
      text.find(password) == text.rfind(password)) {
    ENGINE_FUZZ_CHECK(r.Error.find(password) == std::string::npos);
  }
  return 0;
}
