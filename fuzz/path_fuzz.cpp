// Fuzz target for path cleaning and the router's redirect decision (cleanPath,
// redirectLocation). The input is a decoded request path, which may hold any byte, optionally
// followed by '\n' and a raw query. See path_properties.hpp for what is checked.
#include "fuzz_support.hpp"
#include "path_properties.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = engine::fuzz::asText(data, size);
  const std::string_view path = engine::fuzz::takeField(rest, '\n');
  engine::fuzz::checkPathAndRedirect(path, rest);
  engine::fuzz::checkPathAndRedirect(engine::fuzz::asText(data, size), "");
  return 0;
}
