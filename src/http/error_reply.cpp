/*
 * Builds error answers as plain text, sent through the ResponseWriter, or as a JSON body returned
 * to the caller.
 */
#include "http/error_reply.hpp"

#include "json/writer.hpp"

#include <string>

namespace engine {

boost::asio::awaitable<void> respondPlainError(ResponseWriter& w, int status,
                                               std::string_view text) {
  auto& headers = w.header();
  // A length set earlier was meant for another body.
  removeHeader(headers, "Content-Length");
  setHeader(headers, "Content-Type", "text/plain; charset=utf-8");
  setHeader(headers, "X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // Text and line end go out in one write, because after a flush each write() sends its own chunk.
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  co_await w.write(body);
}

std::string errorJSON(std::string_view message) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.key("error");
  writer.string(message);
  writer.endObject();
  return out;
}

}  // namespace engine
