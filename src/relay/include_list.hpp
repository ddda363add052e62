#pragma once
// The page's "include" member: a list of names of extra facts to add to the answer. Known today:
// "connection" (relay/connection_facts.hpp). Pure.
#include "json/free_form.hpp"

#include <optional>
#include <string>

namespace engine {

/// What the page asked to include, or why the list cannot be read.
struct IncludeList {
  bool Connection = false;  ///< "connection"
  /// e.g. `include[1]: unknown name "tls" (known: "connection")`; empty when the list reads
  std::string Error;
};

/// Reads "include": absent, null and [] ask for nothing; otherwise it must be a JSON array of
/// known names (a name may repeat). A value of another kind, an item that is not a string and an
/// unknown name are errors.
IncludeList readIncludeList(const std::optional<json::FreeFormValue>& include);

}  // namespace engine
