// Fuzz target for the /ws tunnel's opt-in parameters and its subprotocol agreement
// (readTunnelOptions, offeredSubprotocols, checkTargetChoice, pageAnswerChoice, acceptAnswer).
// The input is "raw query\npage's Sec-WebSocket-Protocol value\ntarget's answer value" (the last
// field takes the rest). Checked:
//  - read options name only distinct tokens, in the order of the query's "protocol" values;
//  - offered names are non-empty, without commas and without blanks or tabs at either end;
//  - a target's choice is accepted only when it is one of the names offered to it, and the name
//    answered to the page is then one the page offered, or nothing when it offered none;
//  - a 101 answer naming the choice is the plain answer with exactly one header line added.
#include "base/token.hpp"
#include "fuzz_support.hpp"
#include "ws/handshake_rules.hpp"
#include "ws/subprotocols.hpp"
#include "ws/tunnel_options.hpp"
#include "ws/tunnel_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using engine::fuzz::takeField;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = engine::ws;
  std::string_view rest = engine::fuzz::asText(data, size);
  const std::string_view query = takeField(rest, '\n');
  const std::string_view pageValue = takeField(rest, '\n');
  const std::string_view answerValue = rest;

  const ws::TunnelOptionsRead read = ws::readTunnelOptions(query);
  std::vector<std::string> offered;
  if (!read.Error) {
    offered = read.Options.Protocols;
    ENGINE_FUZZ_CHECK(offered == ws::allQueryValues(query, "protocol"));
    for (std::size_t i = 0; i < offered.size(); ++i) {
      ENGINE_FUZZ_CHECK(engine::isToken(offered[i]));
      ENGINE_FUZZ_CHECK(std::find(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(i),
                                  offered[i]) == offered.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (offered.empty()) {
    offered = {"graphql-transport-ws", "graphql-ws"};
  }

  const engine::HeaderList pageHeaders = {{"Sec-WebSocket-Protocol", std::string(pageValue)}};
  const std::vector<std::string> pageOffered = ws::offeredSubprotocols(pageHeaders);
  for (const std::string& name : pageOffered) {
    ENGINE_FUZZ_CHECK(!name.empty());
    ENGINE_FUZZ_CHECK(name.find(',') == std::string::npos);
    ENGINE_FUZZ_CHECK(name.front() != ' ' && name.front() != '\t');
    ENGINE_FUZZ_CHECK(name.back() != ' ' && name.back() != '\t');
  }

  const engine::HeaderList answer = {{"sec-websocket-protocol", std::string(answerValue)}};
  const ws::SubprotocolChoice target = ws::checkTargetChoice(offered, answer);
  ENGINE_FUZZ_CHECK(target.Error.has_value() == target.Chosen.empty());
  if (target.Error) {
    return 0;
  }
  ENGINE_FUZZ_CHECK(contains(offered, target.Chosen));
  const ws::SubprotocolChoice page = ws::pageAnswerChoice(pageOffered, target.Chosen);
  if (!page.Error) {
    ENGINE_FUZZ_CHECK(pageOffered.empty() ? page.Chosen.empty() : page.Chosen == target.Chosen);
    ENGINE_FUZZ_CHECK(page.Chosen.empty() || contains(pageOffered, page.Chosen));
  }
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string plain = ws::acceptAnswer(key);
  const std::string named = ws::acceptAnswer(key, target.Chosen);
  const std::string line = "Sec-WebSocket-Protocol: " + target.Chosen + "\r\n";
  ENGINE_FUZZ_CHECK(named == plain.substr(0, plain.size() - 2) + line + "\r\n");
  return 0;
}
