/*
 * Settles the subprotocol of a tunnel by comparing lists of names. offeredSubprotocols reads the
 * offers from request headers, checkTargetChoice tests the target's answer against what it was
 * offered, and pageAnswerChoice tests a chosen name against the page's own offers. Callers must
 * look at Error first, since an empty Chosen can also be a success.
 */
#include "ws/subprotocols.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <utility>

namespace engine::ws {

namespace {

constexpr std::string_view noneAccepted =
    "websocket: the target accepted none of the offered subprotocols";
constexpr std::string_view notOffered = "websocket: the target chose a subprotocol not offered";
constexpr std::string_view notOfferedByPage =
    "websocket: the target chose a subprotocol the page did not offer";

}  // namespace

std::vector<std::string> offeredSubprotocols(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const Header& h : headers) {
    if (!equalsIgnoreCase(h.Name, subprotocolHeader)) {
      continue;
    }
    std::string_view rest = h.Value;
    // "a, ,b" gives "a" and "b". The item after the last comma is handled before the loop ends, as
    // substr takes the whole rest when no comma is left.
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view name = trimBlanks(rest.substr(0, comma));
      if (!name.empty()) {
        names.emplace_back(name);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

std::string subprotocolOffer(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += name;
  }
  return joined;
}

SubprotocolChoice checkTargetChoice(const std::vector<std::string>& offered,
                                    const HeaderList& answerHeaders) {
  SubprotocolChoice choice;
  std::vector<std::string> named;
  // Values are not split at commas, so an answer of "a, b" counts as one name. Empty values are
  // kept as well, so that a second header always makes the answer fail, even when it repeats the
  // first.
  for (const Header& h : answerHeaders) {
    if (equalsIgnoreCase(h.Name, subprotocolHeader)) {
      named.emplace_back(trimBlanks(h.Value));
    }
  }
  std::string offer = subprotocolOffer(offered);
  // A missing header and a single empty one both mean that the target chose nothing.
  if (named.empty() || (named.size() == 1 && named.front().empty())) {
    choice.Error = "Target accepted none of the offered subprotocols (" + offer + ")";
    choice.LogError = noneAccepted;
    return choice;
  }
  if (named.size() == 1 &&
      std::find(offered.begin(), offered.end(), named.front()) != offered.end()) {
    choice.Chosen = std::move(named.front());
    return choice;
  }
  choice.Error = "Target chose subprotocol " + subprotocolOffer(named) +
                 ", which was not offered (" + offer + ")";
  choice.LogError = notOffered;
  return choice;
}

SubprotocolChoice pageAnswerChoice(const std::vector<std::string>& pageOffered,
                                   std::string_view chosen) {
  SubprotocolChoice choice;
  // Neither Chosen nor Error is set: the tunnel goes on, and the page's answer names no
  // subprotocol.
  if (pageOffered.empty()) {
    return choice;
  }
  if (std::find(pageOffered.begin(), pageOffered.end(), chosen) == pageOffered.end()) {
    choice.Error = "Target chose subprotocol " + std::string(chosen) +
                   ", which the page's WebSocket did not offer (" + subprotocolOffer(pageOffered) +
                   ")";
    choice.LogError = notOfferedByPage;
    return choice;
  }
  choice.Chosen = std::string(chosen);
  return choice;
}

std::string failureAnswerChoice(const std::vector<std::string>& pageOffered) {
  return pageOffered.empty() ? std::string() : pageOffered.front();
}

}  // namespace engine::ws
