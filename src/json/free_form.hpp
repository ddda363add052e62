#pragma once
// FreeFormValue: a JSON value of any kind, kept as the text the relay sends for it rather than as
// a tree. A string is kept as its bytes; any other value as compact JSON, exactly as
// encodeCompact writes it (json/value.hpp).
#include "json/value.hpp"

#include <string>

namespace engine::json {

struct FreeFormValue {
  Value::Kind Kind = Value::Kind::Null;
  std::string Text;  ///< a string's bytes; otherwise the value's compact JSON

  Value::Kind kind() const noexcept { return Kind; }
  bool isNull() const noexcept { return Kind == Value::Kind::Null; }

  friend bool operator==(const FreeFormValue&, const FreeFormValue&) = default;
};

/// The value of a parsed tree as a FreeFormValue.
FreeFormValue toFreeForm(const Value& value);

/// The compact JSON of `value`: encodeCompact of the value it holds.
std::string encodeCompact(const FreeFormValue& value);

}  // namespace engine::json
