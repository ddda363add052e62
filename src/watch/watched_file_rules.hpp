#pragma once
// Which files /watch-spec may watch, as pure rules over names and sizes: only API description
// files (the name ends in one of a list of endings, in any letter case), never under /proc, /sys
// or /dev, and at most maxSpecFileBytes. The change notice carries the file's content to every
// page joined to the hub, so a page that could name any path would read the user's files
// through it. No I/O here; watched_file.hpp applies the rules to what it opens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// Largest file that is watched.
inline constexpr std::uint64_t maxSpecFileBytes = 64ULL * 1024 * 1024;

/// Largest content, as the JSON text of the change notice, that is broadcast: twice the file
/// cap, so that every text file within the cap fits (quotes, backslashes and line breaks take
/// two bytes each as JSON text), while a file of control characters (six bytes each) cannot make
/// a notice of six times the cap.
inline constexpr std::uint64_t maxSpecTextBytes = 2 * maxSpecFileBytes;

/// The endings accepted without any setting: JSON and YAML (OpenAPI, AsyncAPI, JSON Schema,
/// collections), RAML, GraphQL schemas, Protocol Buffers and WSDL.
inline constexpr std::string_view defaultSpecEndings[] = {".json",    ".yaml", ".yml",   ".raml",
                                                          ".graphql", ".gql",  ".proto", ".wsdl"};

/// The rules that one engine applies: the accepted endings (small letters, each starting with
/// '.') and the size caps.
struct SpecFileRules {
  std::vector<std::string> Endings;
  std::uint64_t MaxBytes = maxSpecFileBytes;      ///< of the file
  std::uint64_t MaxTextBytes = maxSpecTextBytes;  ///< of its content as the notice's JSON text
};

/// The default endings followed by those of `extra` (as parseWatchExtensions gives them) that
/// are not among them yet.
SpecFileRules specFileRules(const std::vector<std::string>& extra = {});

/// True when the last component of `path` ends in one of `rules.Endings` (letter case ignored)
/// and has at least one character before that ending. A path ending in '/' names a folder.
bool hasSpecEnding(std::string_view path, const SpecFileRules& rules);

/// True when `realPath` (an absolute path without links, "." or "..") is /proc, /sys or /dev or
/// lies below one of them.
bool isUnderSystemTree(std::string_view realPath);

/// The endings as a list for people: ".json, .yaml or .wsdl".
std::string endingsText(const SpecFileRules& rules);

/// The refusal texts of POST /watch-spec (the message of {"error":"..."}).
std::string notSpecFileText(const SpecFileRules& rules);
std::string systemTreeText();
std::string notRegularText();
std::string tooLargeText(std::uint64_t size, std::uint64_t limit);

}  // namespace engine
