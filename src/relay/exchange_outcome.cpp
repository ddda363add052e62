/*
 * Builds client errors and renders them as one line of text. The record keeps its URL with any
 * password in it; masking happens only when clientErrorText() renders the text.
 */
#include "relay/exchange_outcome.hpp"

#include "base/text.hpp"
#include "http/target_url.hpp"

#include <utility>

namespace engine {

namespace {

/// `text` with every occurrence of `from` replaced by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so without this return the loop below would insert
  // `to` endlessly.
  if (from.empty() || from == to) {
    return text;
  }
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes past the inserted text. Replacing "a" with "ab" would otherwise find the
    // same "a" again and never end.
    pos += to.size();
  }
  return text;
}

}  // namespace

std::string errorOp(std::string_view method) {
  if (method.empty()) {
    return "Get";
  }
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = lowerAscii(out[i]);
  }
  return out;
}

ClientError clientError(std::string_view method, std::string url, std::string reason) {
  return {errorOp(method), std::move(url), std::move(reason)};
}

ClientError quotingURLAs(ClientError error, std::string_view sent, std::string_view shown) {
  error.URL = replaceAll(std::move(error.URL), sent, shown);
  error.Reason = replaceAll(std::move(error.Reason), sent, shown);
  return error;
}

std::string clientErrorText(const ClientError& error) {
  return error.Op + " " + quotedText(redactPassword(error.URL)) + ": " + error.Reason;
}

}  // namespace engine
