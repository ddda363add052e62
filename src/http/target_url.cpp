/*
 * Cuts URL text into URLParts, then checks the parts and puts them together again in escaped form.
 * parseTargetURL runs splitURL and then finish; resolveLocation splits the location and the base,
 * merges them into a third URLParts and ends in the same finish, so a redirect target meets the
 * same scheme and host rules as a first URL. The checkers and splitURL report by text, where an
 * empty string means success. redactPassword uses the splitter only to find the password and then
 * edits the original text.
 */
#include "http/target_url.hpp"

#include "base/text.hpp"
#include "base/uri_chars.hpp"

#include <string>

namespace engine {

namespace {

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
/// Checks the percent escapes of a component; returns the bad escape or empty.
std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      continue;
    }
    // Both digits must lie inside s. In "a%4" the '%' is at 1 and 1 + 2 reaches the size of 3, so
    // "%4" is returned, cut short by substr.
    if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
        !isHex(static_cast<unsigned char>(s[i + 2]))) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

// Returns the reason for refusing the host, or empty. An empty host passes here, since a reference
// may have one; finish refuses it for a request.
std::string checkHost(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' ||
        c == '<' || c == '>' || c == '"') {
      continue;
    }
    if (c == '%') {
      // Only the escaped '%' of an IPv6 zone ("%25") or escaped non-ASCII bytes are allowed.
      if (i + 2 < host.size()) {
        std::string_view esc = host.substr(i, 3);
        // A first digit of '8' or more means a byte of 0x80 and up, as the hex letters also
        // compare greater than '8'. So "%C3" passes and "%41" is refused.
        if (esc.size() == 3 && isHex(static_cast<unsigned char>(esc[1])) &&
            isHex(static_cast<unsigned char>(esc[2])) && (esc == "%25" || esc[1] >= '8')) {
          i += 2;
          continue;
        }
      }
      return "invalid URL escape " + quotedText(host.substr(i, 3));
    }
    return "invalid character " + quotedText(host.substr(i, 1)) + " in host name";
  }
  return {};
}

// An empty text passes, so "host:" counts as having a port without digits.
bool validPortText(std::string_view port) {
  for (char c : port) {
    if (!isDigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string splitURL(std::string_view text, URLParts& out) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return "invalid control character in URL";
    }
  }
  std::string_view rest = text;
  // Fragment first, then scheme, then query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.HasFragment = true;
    out.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(out.Fragment); !bad.empty()) {
      return "invalid URL escape " + quotedText(bad);
    }
  }
  // The scan ends at the first byte that cannot belong to a scheme, and only a ':' met before that
  // sets Scheme. In "a/b:c" the '/' ends it, so the text stays a relative path.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // None of these may start a scheme: "1a:b" leaves Scheme empty and is then refused by the
      // first-segment check below.
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return "missing protocol scheme";
      }
      out.Scheme = toLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Searched only once the fragment is gone, so "/a#b?c" has no query.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.HasQuery = true;
    out.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // An opaque part returns at once, before the authority and path checks. finish still refuses
  // such a URL, because HasAuthority stays false: "http:x" ends as a missing host.
  if (!out.Scheme.empty() && !rest.starts_with("/")) {
    out.Opaque = true;
    out.Path = std::string(rest);
    return {};
  }
  if (out.Scheme.empty()) {
    // A relative reference whose first segment holds a colon would read as a scheme.
    auto slash = rest.find('/');
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return "first path segment in URL cannot contain colon";
    }
  }
  if (rest.starts_with("//")) {
    out.HasAuthority = true;
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // Without a '/' the authority takes all that is left and the path is empty; otherwise the path
    // keeps its leading '/'.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.HasUserInfo = true;
      out.UserInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
      for (char c : out.UserInfo) {
        auto b = static_cast<unsigned char>(c);
        if (!(isUnreserved(b) || isSubDelim(b) || b == ':' || b == '%' || b == '@')) {
          return "net/url: invalid userinfo";
        }
      }
    }
    std::string_view host = authority;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return "missing ']' in host";
      }
      // The brackets stay part of Host until finish strips them. "[::1]:80" gives the host "[::1]"
      // and leaves ":80" in after.
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':' || !validPortText(after.substr(1))) {
          return "invalid port " + quotedText(after) + " after host";
        }
        out.HasPort = true;
        out.Port = std::string(after.substr(1));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // port keeps its ':' so that the error text can quote it; substr(1) yields the digits.
      // "h:80" gives the host "h" and the port "80".
      std::string_view port = authority.substr(colon);
      if (!validPortText(port.substr(1))) {
        return "invalid port " + quotedText(port) + " after host";
      }
      host = authority.substr(0, colon);
      out.HasPort = true;
      out.Port = std::string(port.substr(1));
    }
    if (auto reason = checkHost(host); !reason.empty()) {
      return reason;
    }
    out.Host = std::string(host);
  }
  out.Path = std::string(rest);
  if (auto bad = badEscape(out.Path); !bad.empty()) {
    return "invalid URL escape " + quotedText(bad);
  }
  return {};
}

namespace {

enum class Component { Path, Query, Fragment };

void appendEscaped(std::string& out, std::string_view s, Component what) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool keep = isPchar(c) || c == '/' || (what != Component::Path && c == '?');
    if (what == Component::Query) {
      // The query goes out as the page wrote it, escapes valid or not. Only bytes that cannot
      // stand on a request line at all are escaped: the blank and bytes beyond ASCII (control
      // characters were refused when the URL was read).
      keep = c > 0x20 && c < 0x7f;
    } else if (c == '%') {
      // Escaping the '%' again would turn "%20" into "%2520".
      keep = true;  // path and fragment escapes were checked
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so bytes from 0x80 up give an index of 8 to 15 and not a negative one: 0xE9
      // becomes "%E9".
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

std::string assemble(const URLParts& p) {
  std::string out;
  if (!p.Scheme.empty()) {
    out += p.Scheme;
    out += ':';
  }
  if (p.HasAuthority) {
    out += "//";
    if (p.HasUserInfo) {
      out += p.UserInfo;
      out += '@';
    }
    out += p.Host;
    if (p.HasPort && !p.Port.empty()) {
      out += ':';
      out += p.Port;
    }
  }
  if (p.Opaque) {
    out += p.Path;
  } else {
    appendEscaped(out, p.Path, Component::Path);
  }
  if (p.HasQuery) {
    out += '?';
    appendEscaped(out, p.Query, Component::Query);
  }
  if (p.HasFragment) {
    out += '#';
    appendEscaped(out, p.Fragment, Component::Fragment);
  }
  return out;
}

bool isIPv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  // The "<=" allows one more round after a trailing dot. For "1.2.3." i reaches the size, 6, and
  // the empty part found there refuses the text.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) {
      end = host.size();
    }
    std::string_view part = host.substr(i, end - i);
    // The order matters: std::stoi throws on text without digits, and the limit of three digits
    // keeps its result in range.
    if (part.empty() || part.size() > 3 || !validPortText(part) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// Decides whether a request can be sent to parts already split. Each refusal returns with
// SendError alone set, leaving URL, Scheme, Host and Port empty.
ParsedURL finish(URLParts parts) {
  ParsedURL out;
  if (parts.Scheme.empty()) {
    out.SendError = "unsupported protocol scheme \"\"";
    return out;
  }
  if (parts.Scheme != "http" && parts.Scheme != "https") {
    out.SendError = "unsupported protocol scheme " + quotedText(parts.Scheme);
    return out;
  }
  if (!parts.HasAuthority || parts.Host.empty()) {
    out.SendError = "http: no Host in request URL";
    return out;
  }
  std::string host = parts.Host;
  if (host.starts_with("[")) {
    // The closing bracket is certain, as splitURL refuses an authority that opens one without
    // closing it. "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
    out.HostIsIP = true;
  } else {
    out.HostIsIP = isIPv4(host);
  }
  out.Scheme = parts.Scheme;
  out.Host = toLowerAscii(host);
  out.Port = parts.Port;
  // Built from parts, so the URL keeps the host's brackets and letter case; only the separate Host
  // field is stripped and lowered.
  out.URL = assemble(parts);
  return out;
}

/// Copies the authority (user information, host, port) of `from` into `to`.
void takeAuthority(URLParts& to, const URLParts& from) {
  to.HasAuthority = from.HasAuthority;
  to.HasUserInfo = from.HasUserInfo;
  to.UserInfo = from.UserInfo;
  to.Host = from.Host;
  to.HasPort = from.HasPort;
  to.Port = from.Port;
}

/// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // For "/a/b/../c", "/a" and "/b" move to out, "/../c" shrinks to "/c" while "/b" is taken back,
  // and the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Takes back the last segment with its '/'. With nothing to take back out stays empty, so
      // "/../x" gives "/x".
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Starting past a leading '/' makes each round move at least one byte, without which the
      // loop would not end.
      std::size_t next = in.find('/', in.starts_with("/") ? 1 : 0);
      if (next == std::string_view::npos) {
        next = in.size();
      }
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

ParsedURL parseTargetURL(std::string_view text) {
  URLParts parts;
  if (auto reason = splitURL(text, parts); !reason.empty()) {
    ParsedURL out;
    out.ParseError = "parse " + quotedText(text) + ": " + reason;
    return out;
  }
  return finish(std::move(parts));
}

ParsedURL resolveLocation(std::string_view base, std::string_view location) {
  URLParts b;
  URLParts r;
  if (auto reason = splitURL(location, r); !reason.empty()) {
    ParsedURL out;
    out.ParseError = "parse " + quotedText(location) + ": " + reason;
    return out;
  }
  if (!splitURL(base, b).empty()) {
    ParsedURL out;
    out.ParseError = "parse " + quotedText(base) + ": invalid base URL";
    return out;
  }
  URLParts t;
  // A location with its own scheme takes nothing from the base, not even the query.
  if (!r.Scheme.empty()) {
    t = r;
    if (!t.Opaque) {
      t.Path = removeDotSegments(t.Path);
    }
    return finish(std::move(t));
  }
  t.Scheme = b.Scheme;
  if (r.HasAuthority) {
    takeAuthority(t, r);
    t.Path = removeDotSegments(r.Path);
    t.HasQuery = r.HasQuery;
    t.Query = r.Query;
  } else {
    takeAuthority(t, b);
    if (r.Path.empty()) {
      t.Path = b.Path;
      t.HasQuery = r.HasQuery || b.HasQuery;
      t.Query = r.HasQuery ? r.Query : b.Query;
    } else {
      if (r.Path.starts_with("/")) {
        t.Path = removeDotSegments(r.Path);
      } else {
        std::string merged;
        if (b.HasAuthority && b.Path.empty()) {
          merged = "/" + r.Path;
        } else {
          // The reference replaces what follows the base's last '/'. Base path "/a/b" with "../c"
          // merges to "/a/../c", which becomes "/c".
          auto slash = b.Path.rfind('/');
          merged =
              (slash == std::string::npos ? std::string() : b.Path.substr(0, slash + 1)) + r.Path;
        }
        t.Path = removeDotSegments(merged);
      }
      t.HasQuery = r.HasQuery;
      t.Query = r.Query;
    }
  }
  // The fragment comes from the reference alone; one on the base is dropped.
  t.HasFragment = r.HasFragment;
  t.Fragment = r.Fragment;
  return finish(std::move(t));
}

std::string redactPassword(std::string_view url, std::string_view mask) {
  URLParts parts;
  if (!splitURL(url, parts).empty() || !parts.HasUserInfo) {
    return std::string(url);
  }
  auto colon = parts.UserInfo.find(':');
  if (colon == std::string::npos) {
    return std::string(url);
  }
  // Replace the password in the text itself, so that the rest stays byte for byte.
  std::string out(url);
  auto at = out.find(parts.UserInfo + "@");
  if (at == std::string::npos) {
    return out;
  }
  out.replace(at + colon + 1, parts.UserInfo.size() - colon - 1, mask);
  return out;
}

}  // namespace engine
