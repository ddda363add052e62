#pragma once
// The request-body JSON parser: reads the first JSON value of a text into a json::Value.
//
// Rules:
//  - parsing stops at the end of the first value; what follows is neither parsed nor checked
//    (a top-level number ends at the first byte that cannot continue it: "01" reads as 0);
//  - an empty or white-space-only text fails with exactly "EOF"; a text that ends inside the value
//    fails with "unexpected EOF"; syntax errors are described as "invalid character 'x' ...";
//  - strings may hold bytes that are not valid UTF-8; they are kept as they are. A \u escape of a
//    lone surrogate becomes U+FFFD;
//  - nesting deeper than maxDepth arrays/objects fails ("exceeded max depth");
//  - numbers keep their literal; one beyond the range of a double reads as +-infinity (decoders of
//    float fields refuse it), one too small for it as the nearest double (0 or a subnormal).
#include "json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace engine::json {

/// Deepest nesting of arrays and objects that parses.
inline constexpr std::size_t maxDepth = 10000;

struct ParseResult {
  Value Root;                  ///< the first value; null when Error is set
  std::string Error;           ///< empty on success, else the description of the fault
  bool RanOutOfInput = false;  ///< the fault is that the text ended before the value did
  std::size_t End = 0;         ///< on success, the offset just past the first value

  bool ok() const noexcept { return Error.empty(); }
};

/// Parses the first JSON value of `text`.
///
/// `inputComplete` = false says that `text` is only the start of a longer input (a body cut at a
/// size limit). A value then has to end within `text` with certainty: a top-level number, string
/// or literal that reaches the end of `text` might continue, so it counts as running out of input
/// (RanOutOfInput, "unexpected EOF"). Objects and arrays end at their closing bracket either way.
ParseResult parseFirstValue(std::string_view text, bool inputComplete = true);

}  // namespace engine::json
