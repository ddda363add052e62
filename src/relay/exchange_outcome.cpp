#include "relay/exchange_outcome.hpp"

#include <cctype>
#include <utility>

#include "relay/headers.hpp"
#include "relay/redirects.hpp"

namespace engine {

std::string errorOp(std::string_view method) {
  if (method.empty()) {
    return "Get";
  }
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

ClientError clientError(std::string_view method, std::string url, std::string reason) {
  return {errorOp(method), std::move(url), std::move(reason)};
}

std::string clientErrorText(const ClientError& error) {
  return error.Op + " " + quotedText(redactPassword(error.URL)) + ": " + error.Reason;
}

}  // namespace engine
