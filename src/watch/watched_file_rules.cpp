/*
 * Decides by text alone which names and paths may be watched, and words the refusals. The list of
 * endings built by specFileRules serves both the name check and the refusal text, so the text
 * names the very endings that are accepted.
 */
#include "watch/watched_file_rules.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace engine {

SpecFileRules specFileRules(const std::vector<std::string>& extra) {
  SpecFileRules rules;
  for (const std::string_view ending : defaultSpecEndings) {
    rules.Endings.emplace_back(ending);
  }
  for (const std::string& ending : extra) {
    // Compared exactly, so a repeated ending is listed once and the defaults keep their place at
    // the front.
    if (std::find(rules.Endings.begin(), rules.Endings.end(), ending) == rules.Endings.end()) {
      rules.Endings.push_back(ending);
    }
  }
  return rules;
}

bool hasSpecEnding(std::string_view path, const SpecFileRules& rules) {
  const std::size_t slash = path.rfind('/');
  // A path ending in '/' leaves an empty name, which no ending matches.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::any_of(rules.Endings.begin(), rules.Endings.end(), [name](const std::string& end) {
    // The strict size test refuses a bare ".json" and keeps the subtraction from wrapping on
    // shorter names.
    return name.size() > end.size() && equalsIgnoreCase(name.substr(name.size() - end.size()), end);
  });
}

bool isUnderSystemTree(std::string_view realPath) {
  constexpr std::string_view trees[] = {"/proc", "/sys", "/dev"};
  return std::any_of(std::begin(trees), std::end(trees), [realPath](std::string_view tree) {
    // The character after the prefix must end the component: "/proc/1" matches, while "/process"
    // has 'e' at index 5 and does not.
    return realPath.substr(0, tree.size()) == tree &&
           (realPath.size() == tree.size() || realPath[tree.size()] == '/');
  });
}

std::string endingsText(const SpecFileRules& rules) {
  std::string text;
  for (std::size_t i = 0; i < rules.Endings.size(); ++i) {
    if (i > 0) {
      // Only the last ending gets " or ", so two endings read ".json or .yaml" without a comma.
      text.append(i + 1 == rules.Endings.size() ? " or " : ", ");
    }
    text.append(rules.Endings[i]);
  }
  return text;
}

std::string notSpecFileText(const SpecFileRules& rules) {
  return "Only API description files can be watched: the file's name, and the name of the file "
         "that its symbolic links lead to, must end in " +
         endingsText(rules);
}

std::string systemTreeText() {
  return "Files under /proc, /sys and /dev cannot be watched";
}

std::string notRegularText() {
  return "Only regular files can be watched, not directories, devices, FIFOs or sockets";
}

std::string tooLargeText(std::uint64_t size, std::uint64_t limit) {
  return "File too large to watch: " + std::to_string(size) + " bytes (limit " +
         std::to_string(limit) + ")";
}

}  // namespace engine
