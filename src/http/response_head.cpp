#include "http/response_head.hpp"

#include <array>

#include <boost/beast/http/status.hpp>

namespace engine {

namespace bhttp = boost::beast::http;

namespace {

void appendStatusLine(std::string& head, unsigned version, int status) {
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  head.append(reason.data(), reason.size());
  head.append("\r\n");
}

/// What the handler's Connection lines asked for.
struct ConnectionWish {
  bool Close = false;
  bool KeepAlive = false;
};

/// Appends the handler's header lines but those the server writes itself (framing and
/// Connection), and a Date line unless the handler set one. Returns what its Connection lines
/// asked for.
ConnectionWish appendHandlerLines(std::string& head, const HeaderList& headers,
                                  std::string_view date) {
  ConnectionWish wish;
  bool hasDate = false;
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.Name, "Content-Length") ||
        equalsIgnoreCase(h.Name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(h.Name, "Connection")) {
      wish.Close = wish.Close || equalsIgnoreCase(h.Value, "close");
      wish.KeepAlive = wish.KeepAlive || equalsIgnoreCase(h.Value, "keep-alive");
      continue;  // the server decides the connection header itself
    }
    hasDate = hasDate || equalsIgnoreCase(h.Name, "Date");
    head.append(h.Name).append(": ").append(h.Value).append("\r\n");
  }
  if (!hasDate) {
    head.append("Date: ").append(date).append("\r\n");
  }
  return wish;
}

}  // namespace

ResponseHead buildResponseHead(const HeaderList& headers, const ResponseHeadInput& input) {
  ResponseHead out;
  out.Status = input.Status == 0 ? 200 : input.Status;
  const bool noBody = isBodyForbidden(out.Status);
  out.HasBody = !input.IsHead && !noBody;
  out.Text.reserve(256 + headers.size() * 48);
  appendStatusLine(out.Text, input.Version, out.Status);
  const ConnectionWish wish = appendHandlerLines(out.Text, headers, input.Date);
  out.Close = input.Close || wish.Close;
  if (!noBody) {
    if (!input.BodyLength) {
      if (input.Version >= 11) {
        out.Chunked = !input.IsHead;
        if (out.Chunked) {
          out.Text.append("Transfer-Encoding: chunked\r\n");
        }
      } else {
        out.Close = true;  // the end of the body is the end of the connection
      }
    } else {
      out.Text.append("Content-Length: ").append(std::to_string(*input.BodyLength)).append("\r\n");
    }
  }
  if (out.Close) {
    // HTTP/1.0 closes unless kept alive: saying so is for HTTP/1.1 and later only.
    if (input.Version >= 11) {
      out.Text.append("Connection: close\r\n");
    }
  } else if (input.Version < 11 || wish.KeepAlive) {
    out.Text.append("Connection: keep-alive\r\n");
  }
  out.Text.append("\r\n");
  return out;
}

bool isBodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string closingAnswer(int status, std::string_view text) {
  std::string out;
  appendStatusLine(out, 11, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(text);
  return out;
}

std::string_view httpDate(std::time_t now) {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  if (now != cachedSecond || length == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {text.data(), length};
}

}  // namespace engine
