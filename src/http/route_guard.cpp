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

}  // namespace

Handler enableGuardedCORS(AccessRules rules, Handler next) {
  // The CORS layer answers preflights and puts its headers on every answer, refusals included.
  OriginPolicy origins = rules.Origins;
  Handler guarded = [rules = std::move(rules), next = std::move(next)](
                        ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    switch (checkAccess(rules, r.Headers)) {
      case AccessRefusal::OriginNotAllowed:
        co_await respondPlainError(w, 403, originRefused);
        co_return;
      case AccessRefusal::TokenRequired:
        co_await respondPlainError(w, 401, tokenRefused);
        co_return;
      case AccessRefusal::None:
        break;
    }
    co_await next(w, r);
  };
  return enableCORS(std::move(origins), std::move(guarded));
}

Handler requireSocketToken(std::string token, Handler next) {
  if (token.empty()) {
    return next;
  }
  return [token = std::move(token), next = std::move(next)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    QueryToken query = takeQueryToken(r.RawQuery);
    if (!query.Token || !tokenMatches(token, *query.Token)) {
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
