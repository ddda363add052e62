#pragma once
// The loopback Host rule: the engine only answers requests addressed to the loopback interface
// by name. A web site that rebinds its own DNS name to 127.0.0.1 reaches the engine as a
// same-origin page, where no CORS rule applies; its requests carry the site's name in "Host".
#include <string_view>

namespace engine {

/// True for an empty Host (HTTP/1.0 tools send none) and for "localhost", "127.0.0.1" and
/// "[::1]", each with or without ":port", letter case ignored.
bool isLoopbackHost(std::string_view host);

}  // namespace engine
