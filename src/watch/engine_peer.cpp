/*
 * Decides whether two process descriptions mean the same program, by pid, then file identity, then
 * name.
 */
#include "watch/engine_peer.hpp"

namespace engine {

std::string executableName(std::string_view exeLink) {
  constexpr std::string_view deleted = " (deleted)";
  if (exeLink.size() >= deleted.size() &&
      exeLink.substr(exeLink.size() - deleted.size()) == deleted) {
    exeLink.remove_suffix(deleted.size());
  }
  const std::size_t slash = exeLink.rfind('/');
  return std::string(slash == std::string_view::npos ? exeLink : exeLink.substr(slash + 1));
}

bool isEngineProcess(const ProcessImage& candidate, const ProcessImage& self) {
  if (candidate.Pid == self.Pid) {
    return true;
  }
  // Comes before the comparisons, which could never match a candidate without facts.
  if (!candidate.Executable && candidate.ExecutableName.empty()) {
    return true;
  }
  if (candidate.Executable && self.Executable && *candidate.Executable == *self.Executable) {
    return true;
  }
  // Catches another copy of the program; the emptiness test keeps two unknown names from matching.
  return !candidate.ExecutableName.empty() && candidate.ExecutableName == self.ExecutableName;
}

}  // namespace engine
