#pragma once
// Target URLs as the relay's HTTP client reads them, shared by every route that names a target:
// reading and normalising the URL a page gives (before anything is sent), resolving a "Location"
// against the URL that answered with it, and hiding a password before a URL is shown. Pure
// functions, no I/O.
//
// The reader is a small hand-written splitter rather than a general URL library, because it
// must accept and refuse exactly what mainstream HTTP clients do, and say why in their words:
//  - splitURL cuts a reference into its parts in a fixed order: control bytes are refused
//    first, then the fragment is cut off at the first '#', the scheme read up to the first ':'
//    (a letter, then letters, digits, '+', '-', '.'), the query cut off at the first '?'. What
//    is left is an opaque part ("mailto:x"), or "//authority" followed by the path, or a path.
//  - The authority splits at its last '@' (user information) and then at the port's ':' (the
//    one after ']' for an IPv6 literal); the host may hold escapes only for non-ASCII bytes or
//    an IPv6 zone ("%25"). Path and fragment escapes must be well formed; the query is not
//    checked at all.
//  - parseTargetURL then requires http or https and a host, and assembles the strict form sent
//    on the wire: bytes a URL may not hold literally are percent-escaped per component.
//  - resolveLocation merges a reference into its base as RFC 3986 section 5.2 describes,
//    dot segments removed.
// The reasons are worded as the clients word theirs; a URL that cannot be read at all gets its
// reason after the URL in quotes ("parse \"http://a b/\": invalid character \" \" in host name").
#include <string>
#include <string_view>

namespace engine {

/// Outcome of reading a URL the way the relay's HTTP client reads it.
struct ParsedURL {
  /// Set when the text cannot be read as a URL at all: the request cannot be built. The text is
  /// the reason, e.g. `parse "http://a b/": invalid character " " in host name`.
  std::string ParseError;
  /// Set when the text reads as a URL but no request can be sent to it (no scheme, a scheme other
  /// than http/https, no host): the exchange fails with this reason, e.g.
  /// `unsupported protocol scheme "ftp"`.
  std::string SendError;
  /// The URL in strict RFC 3986 form, as handed to libcurl: lower-case scheme, bytes that a URL
  /// may not hold literally (blanks, non-ASCII, `"<>\^`{|}`) percent-escaped in path, query and
  /// fragment. Valid only when both errors are empty.
  std::string URL;
  /// Scheme ("http" or "https"), host name (lower case, without brackets) and port as written
  /// (empty when the URL names none). Valid only when both errors are empty.
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool HostIsIP = false;
};

/// Reads an absolute target URL. Lenient where mainstream clients are (blanks and non-ASCII bytes
/// in the path are escaped, the query is not validated), strict where they are (control bytes,
/// bad percent escapes outside the query, bad characters in the host, a port that is not a
/// number, a leading ':').
ParsedURL parseTargetURL(std::string_view text);

/// Resolves a "Location" value against the URL that answered with it. The result has the same
/// fields as parseTargetURL; a reference that cannot be read sets ParseError.
ParsedURL resolveLocation(std::string_view base, std::string_view location);

/// The URL with any password replaced by `mask`: "***" when quoted in error texts, "xxxxx" in
/// log lines.
std::string redactPassword(std::string_view url, std::string_view mask = "***");

/// The parts of a URL reference, split the way mainstream HTTP clients split them. The redirect
/// rules read them to build a "Referer"; everything else uses the functions above.
struct URLParts {
  std::string Scheme;  // lower case; empty for a relative reference
  bool HasAuthority = false;
  std::string UserInfo;  // with the '@' stripped; HasUserInfo tells an empty one from none
  bool HasUserInfo = false;
  std::string Host;  // as written, IPv6 with brackets
  std::string Port;  // digits only, may be empty
  bool HasPort = false;
  bool Opaque = false;  // "scheme:rest" without "/" after the colon
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;
};

/// Splits `text` into `out`; returns the reason when it cannot be read (empty when it can).
/// `out` is only meaningful on success.
std::string splitURL(std::string_view text, URLParts& out);

}  // namespace engine
