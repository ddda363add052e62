/*
 * Flattens a parsed value to text, keeping strings raw until encodeCompact escapes them.
 */
#include "json/free_form.hpp"

#include "json/writer.hpp"

namespace engine::json {

FreeFormValue toFreeForm(const Value& value) {
  FreeFormValue out;
  out.Kind = value.kind();
  out.Text = value.kind() == Value::Kind::String ? value.asString() : encodeCompact(value);
  return out;
}

std::string encodeCompact(const FreeFormValue& value) {
  if (value.Kind != Value::Kind::String) {
    // Text is already compact JSON; passing it through appendString would turn 12 into a string.
    return value.Text;
  }
  std::string out;
  appendString(out, value.Text, Escaping::Html);
  return out;
}

}  // namespace engine::json
