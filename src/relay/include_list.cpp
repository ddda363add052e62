/*
 * Checks the page's list item by item and turns it into flags, stopping at the first bad item and
 * naming it by its index.
 */
#include "relay/include_list.hpp"

#include "base/text.hpp"
#include "json/parser.hpp"

namespace engine {

namespace {

constexpr std::string_view connectionName = "connection";

}  // namespace

IncludeList readIncludeList(const std::optional<json::FreeFormValue>& include) {
  IncludeList out;
  // Absence is tested first because the calls from here on dereference the optional.
  if (!include || include->isNull()) {
    return out;
  }
  if (include->kind() != json::Value::Kind::Array) {
    out.Error = "include must be an array of names, e.g. [\"connection\"]";
    return out;
  }
  // The decoder kept the array as its compact JSON text.
  json::ParseResult parsed = json::parseFirstValue(include->Text);
  const auto& items = parsed.Root.items();
  // With ["connection", "tls"] this becomes true at item 0, then include[1] fails with
  // `out.Connection` still false; an empty array skips the loop and asks for nothing.
  bool connection = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string label = "include[" + std::to_string(i) + "]";
    if (items[i].kind() != json::Value::Kind::String) {
      out.Error = label + " must be a string";
      return out;
    }
    if (items[i].asString() != connectionName) {
      out.Error =
          label + ": unknown name " + quotedText(items[i].asString()) + " (known: \"connection\")";
      return out;
    }
    connection = true;
  }
  out.Connection = connection;  // only once every name has been read
  return out;
}

}  // namespace engine
