/*
 * Decides, without sending anything, what one answer means for the exchange and what the follow-up
 * request may carry. `nextHop` leaves the given state alone and returns a changed copy; the caller
 * moves to that copy and passes it to the next call, which is how the request count, the dropped
 * body and the stripped credentials build up over the hops. `refererFor` and `redirectHeaders`
 * then shape the headers of the next request.
 */
#include "relay/redirects.hpp"

#include "base/text.hpp"
#include "base/token.hpp"

#include <array>
#include <cctype>

namespace engine {

namespace {

bool isCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> names{
      "Authorization", "Www-Authenticate",    "Cookie",
      "Cookie2",       "Proxy-Authorization", "Proxy-Authenticate"};
  for (auto n : names) {
    if (equalsIgnoreCase(n, name)) {
      return true;
    }
  }
  return false;
}

bool isContentHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> names{"Content-Type", "Content-Encoding",
                                                         "Content-Language", "Content-Location"};
  for (auto n : names) {
    if (equalsIgnoreCase(n, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isValidMethod(std::string_view method) {
  return isToken(method);
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  std::string sub = toLowerAscii(host);
  std::string par = toLowerAscii(parent);
  if (sub == par) {
    return true;
  }
  // An IPv6 zone could end like a domain, as in "fe80::1%.example.com", so a ':' or '%' rules out
  // the suffix match below.
  if (sub.find_first_of(":%") != std::string::npos) {
    return false;
  }
  // The dot test keeps "badexample.com" from passing as a name below "example.com": 14 - 11 - 1 is
  // index 2, a 'd'. The size test comes first so that this index cannot wrap below zero.
  return sub.size() > par.size() && sub.ends_with(par) && sub[sub.size() - par.size() - 1] == '.';
}

std::string refererFor(std::string_view previousURL, std::string_view nextURL) {
  URLParts prev;
  URLParts next;
  if (!splitURL(previousURL, prev).empty()) {
    return {};
  }
  if (splitURL(nextURL, next).empty() && prev.Scheme == "https" && next.Scheme == "http") {
    return {};
  }
  // A Referer never carries a fragment, not even an empty one ("...?q=1#"): the fragment is the
  // page's own, and the first '#' of a URL that splits begins it.
  std::string out(previousURL.substr(0, previousURL.find('#')));
  if (!prev.HasUserInfo) {
    return out;
  }
  auto at = out.find(prev.UserInfo + "@");
  if (at != std::string::npos) {
    out.erase(at, prev.UserInfo.size() + 1);
  }
  return out;
}

HopDecision nextHop(const RedirectState& state, int status,
                    const std::optional<std::string>& location, RedirectPolicy policy) {
  HopDecision d;
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || !location || location->empty()) {
    return d;  // final
  }
  ParsedURL next = resolveLocation(state.CurrentURL, *location);
  if (!next.ParseError.empty()) {
    d.Verdict = HopDecision::Action::Fail;
    d.Error = "failed to parse Location header " + quotedText(*location) + ": " + next.ParseError;
    d.ErrorURL = state.CurrentURL;
    return d;
  }
  if (policy == RedirectPolicy::StopAtFirst) {
    return d;  // the redirect answer is the final answer
  }
  // The URL to quote: the resolved one, or the Location as written when it names no
  // usable target.
  std::string nextText = next.URL.empty() ? *location : next.URL;
  // RequestsSent already counts the request just answered: a redirect from the ninth passes and
  // sets the count to 10, one from the tenth is refused.
  if (state.RequestsSent >= maxRequestsPerExchange) {
    d.Verdict = HopDecision::Action::Fail;
    d.Error = std::string(tooManyRedirectsText);
    d.ErrorURL = nextText;
    return d;
  }
  d.Verdict = HopDecision::Action::Follow;
  RedirectState ns = state;
  ns.RequestsSent = state.RequestsSent + 1;
  ns.CurrentURL = nextText;
  if (status == 307 || status == 308) {
    // A POST answered by 302 and then by 307 stays a GET without body on the second hop, because
    // the state carries both changes along.
    d.SendBody = !state.BodyDropped;
  } else {
    if (state.Method != "GET" && state.Method != "HEAD") {
      ns.Method = "GET";
    }
    ns.BodyDropped = true;
    d.SendBody = false;
  }
  // Measured against the first host, not the previous one, and not reset by a later hop: coming
  // back to the first host does not restore the credentials.
  if (!ns.StripSensitive && !next.Host.empty() &&
      !isDomainOrSubdomain(next.Host, state.FirstHost)) {
    ns.StripSensitive = true;
  }
  if (policy == RedirectPolicy::FollowAndRecord) {
    d.RecordedHop = RedirectHop{status, nextText};
  }
  d.Next = std::move(next);
  d.NextState = std::move(ns);
  return d;
}

HeaderList redirectHeaders(const HeaderList& firstHeaders, bool bodyDropped, bool stripSensitive,
                           std::string_view referer) {
  HeaderList out;
  out.reserve(firstHeaders.size() + 1);
  for (const auto& h : firstHeaders) {
    if (bodyDropped && isContentHeader(h.Name)) {
      continue;
    }
    if (stripSensitive && isCredentialHeader(h.Name)) {
      continue;
    }
    out.push_back(h);
  }
  // A "Referer" in the first request wins and is repeated on each hop.
  if (!referer.empty() && !hasHeader(firstHeaders, "Referer")) {
    out.push_back({"Referer", std::string(referer)});
  }
  return out;
}

}  // namespace engine
