/*
 * Holds the decisions and texts of both opening handshakes as functions that keep no state between
 * calls. On the page's side, checkUpgradeRequest vets the request and acceptAnswer writes the
 * reply to it. On the target's side, parseDialTarget cleans the URL with escapeLooseURL before
 * splitting it, buildUpgradeRequest turns the parts into the request, and isUpgradeAccepted judges
 * the answer, which needs the same key that was sent. computeAcceptKey serves both directions.
 */
#include "ws/handshake_rules.hpp"

#include "base/base64.hpp"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

namespace engine::ws {

namespace {

// Fixed by the WebSocket protocol: with any other value browsers would refuse our answers and
// isUpgradeAccepted would refuse every proper target.
constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::optional<HandshakeRefusal> checkUpgradeRequest(
    std::string_view method, const HeaderList& headers,
    const std::function<bool(const HeaderList&)>& originAllowed) {
  constexpr std::string_view notWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(headers, "Connection", "upgrade")) {
    return HandshakeRefusal{
        400, std::string(notWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(headers, "Upgrade", "websocket")) {
    return HandshakeRefusal{
        400, std::string(notWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  // Comes after the two header checks, so a plain POST without upgrade headers gets 400, and only
  // a POST that does ask for a WebSocket gets 405.
  if (method != "GET") {
    return HandshakeRefusal{405, std::string(notWebSocket) + "request method is not GET"};
  }
  if (!headerHasToken(headers, "Sec-WebSocket-Version", "13")) {
    return HandshakeRefusal{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // An empty function admits every origin. A refused origin gets 403 even if its key is malformed
  // too, because the key is looked at last.
  if (originAllowed && !originAllowed(headers)) {
    return HandshakeRefusal{originRefusalStatus, "websocket: request origin not allowed"};
  }
  // The decoded bytes are only measured here; the accept key is computed from the header's text as
  // it was sent.
  std::optional<std::string> key = base64Decode(headerValue(headers, "Sec-WebSocket-Key"));
  if (!key || key->size() != 16) {
    return HandshakeRefusal{
        400,
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
        "encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

// Hashes the key's base64 text, not the bytes it stands for. SHA-1 fills 20 bytes of the larger
// digest array, and `size` cuts the rest off, so the result has 28 characters.
std::string computeAcceptKey(std::string_view key) {
  std::string input(key);
  input.append(acceptGUID);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string acceptAnswer(std::string_view key, std::string_view subprotocol) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer += computeAcceptKey(key);
  answer += "\r\n";
  if (!subprotocol.empty()) {
    answer += "Sec-WebSocket-Protocol: ";
    answer += subprotocol;
    answer += "\r\n";
  }
  answer += "\r\n";
  return answer;
}

std::optional<std::string> escapeLooseURL(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control byte
    // below; as unsigned it is 195 and gets escaped.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return std::nullopt;
    }
    // '%' is not in the set, so escapes already present stay as they are: "a%20b c" becomes
    // "a%20b%20c". The two hex digits are the high and low half of the byte, 0xC3 giving "%C3".
    if (b >= 0x80 || std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<DialTarget> parseDialTarget(std::string_view url) {
  std::optional<std::string> escaped = escapeLooseURL(url);
  if (!escaped) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(*escaped);
  if (!parsed) {
    return std::nullopt;
  }
  // A view into `escaped`, which must outlive it; the target gets its own copies of the parts.
  const boost::urls::url_view& u = *parsed;
  DialTarget target;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    target.Tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    target.Tls = true;
  } else {
    return std::nullopt;
  }
  if (!u.has_authority() || u.has_userinfo()) {
    return std::nullopt;
  }
  target.Host = u.host_address();
  if (target.Host.empty()) {
    return std::nullopt;
  }
  // The default goes into Port alone; HostHeader stays without a port when the URL names none.
  target.Port = u.port();
  if (target.Port.empty()) {
    target.Port = target.Tls ? "443" : "80";
  }
  target.HostHeader = std::string(u.encoded_host_and_port());
  target.RequestTarget = std::string(u.encoded_path());
  if (target.RequestTarget.empty()) {
    target.RequestTarget = "/";
  }
  // Asks whether there is a '?', not whether text follows it, so "/a?" keeps its question mark. A
  // fragment is not copied and so never reaches the target.
  if (u.has_query()) {
    target.RequestTarget += '?';
    target.RequestTarget += std::string_view(u.encoded_query());
  }
  return target;
}

std::string buildUpgradeRequest(const DialTarget& target, std::string_view key,
                                const HeaderList& extra) {
  std::string request = "GET " + target.RequestTarget + " HTTP/1.1\r\n";
  request += "Host: " + target.HostHeader + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: ";
  request += key;
  request += "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  // A header left out here is not reported to the caller; the others are still sent.
  for (const Header& h : extra) {
    if (h.Name.find_first_of("\r\n") != std::string::npos ||
        h.Value.find_first_of("\r\n") != std::string::npos) {
      continue;  // a line break would end the header early
    }
    request += h.Name + ": " + h.Value + "\r\n";
  }
  request += "\r\n";
  return request;
}

bool isUpgradeAccepted(int status, const HeaderList& headers, std::string_view key) {
  return status == 101 && headerHasToken(headers, "Upgrade", "websocket") &&
         headerHasToken(headers, "Connection", "upgrade") &&
         headerValue(headers, "Sec-WebSocket-Accept") == computeAcceptKey(key);
}

}  // namespace engine::ws
