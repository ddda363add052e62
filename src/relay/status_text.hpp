#pragma once
// Reason phrases reported in the relay envelope's "statusText". The table holds 62 codes, with the
// older phrases for 413, 414, 416 and 422; every other code (306 included) has the empty text.
#include <string_view>

namespace engine {

/// Reason phrase of `code`, or an empty view for a code not in the table.
std::string_view statusText(int code);

}  // namespace engine
