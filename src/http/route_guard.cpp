#include "http/route_guard.hpp"

#include "http/error_reply.hpp"

#include <string_view>
#include <utility>

namespace engine {
namespace {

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

/// Why a token check failed: no token at all, or one that does not match.
RefusalReason tokenRefusal(bool given) {
  return given ? RefusalReason::TokenWrong : RefusalReason::TokenMissing;
}

}  // namespace

Handler enableGuardedCORS(AccessRules rules, Handler next, RefusalLog* refusals) {
  // The CORS layer answers preflights and puts its headers on every answer, refusals included.
  OriginPolicy origins = rules.Origins;
  Handler guarded = [rules = std::move(rules), next = std::move(next), refusals](
                        ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    switch (checkAccess(rules, r.Headers)) {
      case AccessRefusal::OriginNotAllowed:
        noteRefusal(refusals, RefusalReason::OriginNotAllowed, r);
        co_await respondPlainError(w, 403, originRefused);
        co_return;
      case AccessRefusal::TokenRequired:
        noteRefusal(refusals, tokenRefusal(!headerValue(r.Headers, engineTokenHeader).empty()), r);
        co_await respondPlainError(w, 401, tokenRefused);
        co_return;
      case AccessRefusal::None:
        break;
    }
    co_await next(w, r);
  };
  return enableCORS(std::move(origins), std::move(guarded));
}

Handler requireHeaderToken(std::string token, Handler next, RefusalLog* refusals) {
  if (token.empty()) {
    return next;
  }
  return [token = std::move(token), next = std::move(next), refusals](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    std::string_view given = headerValue(r.Headers, engineTokenHeader);
    if (!tokenMatches(token, given)) {
      noteRefusal(refusals, tokenRefusal(!given.empty()), r);
      co_await respondPlainError(w, 401, tokenRefused);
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
      noteRefusal(refusals, tokenRefusal(query.Token.has_value()), r);
      co_await respondPlainError(w, 401, tokenRefused);
      co_return;
    }
    r.Target = withQuery(r.Target, query.Rest);
    r.RawQuery = std::move(query.Rest);
    removeHeader(r.Headers, engineTokenHeader);
    co_await next(w, r);
  };
}

}  // namespace engine
