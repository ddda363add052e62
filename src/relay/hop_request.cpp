/*
 * Turns a hop's headers into the lines libcurl expects. Page headers are checked and copied in
 * order, with flags noting which ones were seen; the lines after the loop then supply a default or
 * switch off a header libcurl would add by itself.
 */
#include "relay/hop_request.hpp"

#include "base/text.hpp"
#include "base/token.hpp"
#include "relay/headers.hpp"

namespace engine {

namespace {

// Tab and bytes from 0x80 up pass. CR and LF are refused because they would end the header line
// inside the value. The unsigned cast matters where char is signed: 0x80 would be negative and
// count as a control character.
bool validValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

// HEAD has no body to inflate, and a range of a compressed body may be a slice that cannot be
// inflated by itself.
bool requestsGzip(std::string_view method, const HeaderList& headers) {
  // A page "Accept-Encoding", even an empty one, is the page's choice and goes out as given.
  return method != "HEAD" && !hasHeader(headers, "Accept-Encoding") &&
         headerValue(headers, "Range").empty();
}

CurlHeaderLines curlHeaderLines(const HopRequest& request, bool gzip) {
  CurlHeaderLines out;
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  bool hasUserAgent = false;
  for (const auto& h : request.Headers) {
    // Lines may already hold earlier headers when a check fails, so Error has to be looked at
    // first.
    if (!isToken(h.Name)) {
      out.Error = "net/http: invalid header field name " + quotedText(h.Name);
      return out;
    }
    if (!validValue(h.Value)) {
      out.Error = "net/http: invalid header field value for " + quotedText(h.Name);
      return out;
    }
    if (equalsIgnoreCase(h.Name, "Host") || equalsIgnoreCase(h.Name, "Content-Length") ||
        equalsIgnoreCase(h.Name, "Transfer-Encoding") || equalsIgnoreCase(h.Name, "Trailer")) {
      continue;
    }
    if (equalsIgnoreCase(h.Name, "User-Agent")) {
      // Set even for an empty value, which then adds no line here and also keeps the default below
      // from being added.
      hasUserAgent = true;
      if (h.Value.empty()) {
        continue;
      }
    }
    if (equalsIgnoreCase(h.Name, "Accept-Encoding") && h.Value.empty() && gzip) {
      continue;
    }
    hasAccept = hasAccept || equalsIgnoreCase(h.Name, "Accept");
    hasExpect = hasExpect || equalsIgnoreCase(h.Name, "Expect");
    hasContentType = hasContentType || equalsIgnoreCase(h.Name, "Content-Type");
    if (h.Value.empty()) {
      out.Lines.push_back(h.Name + ";");  // libcurl's way of sending an empty value
    } else {
      out.Lines.push_back(h.Name + ": " + h.Value);
    }
  }
  if (!request.HostHeader.empty()) {
    out.Lines.push_back("Host: " + request.HostHeader);
  }
  if (!hasUserAgent) {
    out.Lines.push_back("User-Agent: " + std::string(defaultUserAgent));
  }
  if (!hasAccept) {
    // A name with a colon and no value tells libcurl to drop its own header of that name, unlike
    // the semicolon form above, which sends it empty.
    out.Lines.emplace_back("Accept:");
  }
  if (!hasExpect) {
    out.Lines.emplace_back("Expect:");
  }
  if (request.Body && !hasContentType) {
    out.Lines.emplace_back("Content-Type:");
  }
  return out;
}

}  // namespace engine
