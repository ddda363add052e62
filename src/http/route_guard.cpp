#include "http/route_guard.hpp"

#include "http/error_reply.hpp"

#include <string_view>
#include <utility>

namespace engine {
namespace {

constexpr std::string_view navigationRefused = R"({"error":"Navigation not allowed"})";
constexpr std::string_view originRefused = R"({"error":"Origin not allowed"})";
constexpr std::string_view tokenRefused = R"({"error":"Token required"})";

/// The target as sent with its query replaced by `query`.
std::string withQuery(std::string_view target, std::string_view query) {
  std::string out(target.substr(0, target.find('?')));
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

/// Records a refusal of `r` in `refusals`, when there is a log.
void noteRefusal(RefusalLog* refusals, RefusalReason reason, const Request& r) {
  if (refusals != nullptr) {
    refusals->record(reason, r.Path, headerValue(r.Headers, "Origin"));
  }
}

/// Refuses `r` with a plain error reply, recorded in `refusals` (when given). The body of the
/// request is not read: the refusal goes out at once and the connection closes after it, when
/// some of the body is still to come.
boost::asio::awaitable<void> refuse(ResponseWriter& w, Request& r, RefusalLog* refusals,
                                    RefusalReason reason, int status, std::string_view text) {
  noteRefusal(refusals, reason, r);
  r.refuseBody();
  co_await respondPlainError(w, status, text);
}

/// Why a token check failed: no token at all, or one that does not match.
RefusalReason tokenRefusal(bool given) {
  return given ? RefusalReason::TokenWrong : RefusalReason::TokenMissing;
}

}  // namespace

Handler enableGuardedCORS(AccessRules rules, Handler next, RefusalLog* refusals) {
  // The CORS layer answers preflights and puts its headers on every answer, refusals included.
  OriginPolicy origins = rules.Origins;
  Handler guarded = [rules, next = std::move(next), refusals](
                        ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    switch (checkAccess(rules, r.Headers)) {
      case AccessRefusal::NavigationNotAllowed:
        co_await refuse(w, r, refusals, RefusalReason::NavigationNotAllowed, 403,
                        navigationRefused);
        co_return;
      case AccessRefusal::OriginNotAllowed:
        co_await refuse(w, r, refusals, RefusalReason::OriginNotAllowed, 403, originRefused);
        co_return;
      case AccessRefusal::TokenRequired:
        co_await refuse(w, r, refusals,
                        tokenRefusal(!headerValue(r.Headers, engineTokenHeader).empty()), 401,
                        tokenRefused);
        co_return;
      case AccessRefusal::None:
        break;
    }
    co_await next(w, r);
  };
  // A preflight of an unlisted origin gets the usual 204, without an allowed origin, which the
  // browser takes as a refusal: it is recorded as one.
  Handler cors = enableCORS(std::move(origins), std::move(guarded));
  return [rules = std::move(rules), cors = std::move(cors), refusals](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Method == "OPTIONS" && isRefusedOrigin(rules.Origins, r.Headers)) {
      noteRefusal(refusals, RefusalReason::OriginNotAllowed, r);
    }
    co_await cors(w, r);
  };
}

Handler noteUnlistedOrigins(OriginPolicy policy, Handler next, RefusalLog* refusals) {
  return [policy = std::move(policy), next = std::move(next), refusals](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (isRefusedOrigin(policy, r.Headers)) {
      noteRefusal(refusals, RefusalReason::OriginNotAllowed, r);
    }
    co_await next(w, r);
  };
}

Handler refuseForeignNavigations(Handler next, RefusalLog* refusals) {
  return [next = std::move(next), refusals](ResponseWriter& w,
                                            Request& r) -> boost::asio::awaitable<void> {
    if (isForeignNavigation(r.Headers)) {
      co_await refuse(w, r, refusals, RefusalReason::NavigationNotAllowed, 403, navigationRefused);
      co_return;
    }
    co_await next(w, r);
  };
}

Handler requireHeaderToken(std::string token, Handler next, RefusalLog* refusals) {
  if (token.empty()) {
    return next;
  }
  return [token = std::move(token), next = std::move(next), refusals](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    std::string_view given = headerValue(r.Headers, engineTokenHeader);
    if (!tokenMatches(token, given)) {
      co_await refuse(w, r, refusals, tokenRefusal(!given.empty()), 401, tokenRefused);
      co_return;
    }
    co_await next(w, r);
  };
}

Handler requireSocketToken(std::string token, Handler next, RefusalLog* refusals) {
  if (token.empty()) {
    return next;
  }
  return [token = std::move(token), next = std::move(next), refusals](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    QueryToken query = takeQueryToken(r.RawQuery);
    if (!query.Token || !tokenMatches(token, *query.Token)) {
      co_await refuse(w, r, refusals, tokenRefusal(query.Token.has_value()), 401, tokenRefused);
      co_return;
    }
    r.Target = withQuery(r.Target, query.Rest);
    r.RawQuery = std::move(query.Rest);
    removeHeader(r.Headers, engineTokenHeader);
    co_await next(w, r);
  };
}

}  // namespace engine
