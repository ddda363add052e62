/*
 * Converts JSON into typed C++ values through two parallel sets of overloads: decodeValue works on
 * a Value already parsed and may move its contents out, while readValue pulls from a Reader
 * without building a tree, except for an optional Value. Each looks at the kind first, then
 * converts and returns whether it succeeded. A type or range error is worded by
 * DecodeContext::fail into ctx.Error; when the Reader itself fails, they return false and leave
 * ctx alone. Null leaves a plain target as it was and empties an optional one.
 */
#include "json/decode.hpp"

#include "base/text.hpp"
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace engine::json {
namespace {

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind is not handled.
  return "value";
}

// First number in `value` (walked without recursion) that does not fit a double, or null.
const Value* firstOverflowingNumber(const Value& value) {
  // The pointers, and the one returned, lead into value, so the tree must not change while they
  // are in use.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->kind() == Value::Kind::Number && !std::isfinite(v->asNumber())) {
      return v;
    }
    // Pushed in reverse so that the first number in document order is found first.
    for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) {
      pending.push_back(&it->Val);
    }
    for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) {
      pending.push_back(&*it);
    }
  }
  return nullptr;
}

}  // namespace

// Replaces Error and returns false, so that callers can return the call itself. With RootType
// "Job" and Path holding "name", a bool met where a string belongs gives "json: cannot unmarshal
// bool into field Job.name of type string"; with an empty Path it ends in "bool into value of type
// string".
bool DecodeContext::fail(std::string_view what, std::string_view typeName) {
  Error = "json: cannot unmarshal ";
  Error += what;
  if (Path.empty()) {
    Error += " into value of type ";
  } else {
    Error += " into field ";
    Error += RootType;
    for (const auto name : Path) {
      Error += '.';
      Error += name;
    }
    Error += " of type ";
  }
  Error += typeName;
  return false;
}

bool DecodeContext::mismatch(const Value& value, std::string_view typeName) {
  return fail(kindName(value.kind()), typeName);
}

bool DecodeContext::mismatch(Value::Kind kind, std::string_view typeName) {
  return fail(kindName(kind), typeName);
}

bool DecodeContext::badNumber(std::string_view literal, std::string_view typeName) {
  return fail("number " + std::string(literal), typeName);
}

bool DecodeContext::badNumber(const Value& value, std::string_view typeName) {
  return fail("number " + value.numberLiteral(), typeName);
}

bool DecodeContext::tooManyItems(std::size_t limit, std::string_view typeName) {
  return fail("array of more than " + std::to_string(limit) + " elements", typeName);
}

bool equalFoldName(std::string_view name, std::string_view fieldName) {
  // The indexes drift apart because one letter of fieldName may match two or three bytes of name.
  // A Kelvin sign followed by "ind" equals "kind": the first step moves i by 3 and j by 1.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < name.size() && j < fieldName.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char want = lowerAscii(fieldName[j]);
    if (c < 0x80) {
      if (lowerAscii(static_cast<char>(c)) != want) {
        return false;
      }
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F, long s
      if (want != 's') {
        return false;
      }
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A, Kelvin sign
      if (want != 'k') {
        return false;
      }
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or "nam" would match "name".
  return i == name.size() && j == fieldName.size();
}

bool decodeValue(Value& value, std::string& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::String) {
    return ctx.mismatch(value, "string");
  }
  // Moves the text out, so value must not be read for its string afterwards.
  out = std::move(value.asString());
  return true;
}

bool decodeValue(Value& value, std::optional<std::string>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  // An optional that holds a string is decoded in place; an empty one is first given an empty
  // string. After a mismatch it therefore holds "" instead of nothing, so out counts only when the
  // result is true.
  return decodeValue(value, out ? *out : out.emplace(), ctx);
}

bool decodeValue(Value& value, std::int64_t& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::Number) {
    return ctx.mismatch(value, "int64");
  }
  // Integer literals only: "1500.5", "1e3" and numbers beyond the int64 range do not fit.
  const std::string& literal = value.numberLiteral();
  std::int64_t parsed = 0;
  // from_chars stops at the first byte it cannot use: "1500.5" yields 1500 with ptr at the '.',
  // which the comparison with the end catches. A number out of range sets ec instead. parsed keeps
  // out unchanged in both cases.
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (result.ec != std::errc() || result.ptr != literal.data() + literal.size()) {
    return ctx.badNumber(value, "int64");
  }
  out = parsed;
  return true;
}

bool decodeValue(Value& value, bool& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::Bool) {
    return ctx.mismatch(value, "bool");
  }
  out = value.asBool();
  return true;
}

bool decodeValue(Value& value, double& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::Number) {
    return ctx.mismatch(value, "double");
  }
  if (!std::isfinite(value.asNumber())) {
    return ctx.badNumber(value, "double");
  }
  out = value.asNumber();
  return true;
}

bool decodeValue(Value& value, std::map<std::string, std::string>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::Object) {
    return ctx.mismatch(value, "map of strings");
  }
  // Merges into out: entries already there stay, and a name met again gets the new value. A null
  // member is stored as an empty string. When a member has the wrong kind, the ones before it have
  // already been moved into out.
  for (auto& member : value.members()) {
    if (member.Val.kind() == Value::Kind::String) {
      out.insert_or_assign(std::move(member.Name), std::move(member.Val.asString()));
    } else if (member.Val.isNull()) {
      out.insert_or_assign(std::move(member.Name), std::string());
    } else {
      return ctx.mismatch(member.Val, "string");
    }
  }
  return true;
}

bool decodeValue(Value& value, std::optional<std::map<std::string, std::string>>& out,
                 DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  if (value.kind() != Value::Kind::Object) {
    return ctx.mismatch(value, "map of strings");
  }
  // Comes after the kind check, so a mismatch does not turn an empty optional into an empty map.
  if (!out) {
    out.emplace();
  }
  return decodeValue(value, *out, ctx);
}

bool decodeValue(Value& value, std::optional<Value>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  // The tree is kept as it is, with no later conversion here to catch a number beyond a double, so
  // all of it is checked before the move.
  if (const Value* bad = firstOverflowingNumber(value)) {
    return ctx.badNumber(*bad, "double");
  }
  out = std::move(value);
  return true;
}

bool decodeValue(Value& value, std::optional<FreeFormValue>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  if (const Value* bad = firstOverflowingNumber(value)) {
    return ctx.badNumber(*bad, "double");
  }
  out = toFreeForm(value);
  return true;
}

bool readValue(Reader& reader, std::string& out, DecodeContext& ctx) {
  Value::Kind kind{};
  // peek tells the kind while leaving the value unread, so null and a wrong kind are dealt with
  // before anything is consumed.
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::String) {
    return ctx.mismatch(kind, "string");
  }
  // Cleared only now, so that null or a wrong kind leaves the old text in place.
  out.clear();
  return reader.readString(out);
}

bool readValue(Reader& reader, std::optional<std::string>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    out.reset();
    return reader.readNull();
  }
  // The inner call peeks at the same value again, which works because nothing has been consumed
  // yet.
  return readValue(reader, out ? *out : out.emplace(), ctx);
}

bool readValue(Reader& reader, std::int64_t& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::Number) {
    return ctx.mismatch(kind, "int64");
  }
  NumberToken number;
  if (!reader.readNumber(number)) {
    return false;
  }
  const std::string_view literal = number.Literal;
  std::int64_t parsed = 0;
  // The whole literal must be used up, as in decodeValue. "1e3" is refused although it is a whole
  // number, because parsing stops at the 'e' after 1.
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (result.ec != std::errc() || result.ptr != literal.data() + literal.size()) {
    return ctx.badNumber(literal, "int64");
  }
  out = parsed;
  return true;
}

bool readValue(Reader& reader, bool& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::Bool) {
    return ctx.mismatch(kind, "bool");
  }
  return reader.readBool(out);
}

bool readValue(Reader& reader, double& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::Number) {
    return ctx.mismatch(kind, "double");
  }
  NumberToken number;
  if (!reader.readNumber(number)) {
    return false;
  }
  // Tested before the assignment, so out keeps its old value when the number is too large.
  if (!std::isfinite(number.Number)) {
    return ctx.badNumber(number.Literal, "double");
  }
  out = number.Number;
  return true;
}

bool readValue(Reader& reader, std::map<std::string, std::string>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::Object) {
    return ctx.mismatch(kind, "map of strings");
  }
  if (!reader.beginObject()) {
    return false;
  }
  std::string name;
  while (reader.nextMember(&name)) {
    if (!reader.peek(kind)) {
      return false;
    }
    // Fresh for each member, so a null member is stored as an empty string and not with the text
    // of the one before.
    std::string text;
    if (kind == Value::Kind::String) {
      if (!reader.readString(text)) {
        return false;
      }
    } else if (kind == Value::Kind::Null) {
      if (!reader.readNull()) {
        return false;
      }
    } else {
      return ctx.mismatch(kind, "string");
    }
    out.insert_or_assign(std::move(name), std::move(text));
    // The move above left name in an unspecified state; a new string gives nextMember a known one
    // to fill.
    name = std::string();
  }
  // nextMember returns false at the closing brace and also on bad input; failed() tells the two
  // apart. Members read before an error stay in out.
  return !reader.failed();
}

bool readValue(Reader& reader, std::optional<std::map<std::string, std::string>>& out,
               DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    out.reset();
    return reader.readNull();
  }
  if (kind != Value::Kind::Object) {
    return ctx.mismatch(kind, "map of strings");
  }
  // An existing map is kept and merged into, as the inner readValue does not clear it.
  if (!out) {
    out.emplace();
  }
  return readValue(reader, *out, ctx);
}

bool readValue(Reader& reader, std::optional<FreeFormValue>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  // Filled in locally and moved to out at the end, so a failure in any branch but null leaves out
  // untouched.
  FreeFormValue value;
  value.Kind = kind;
  switch (kind) {
    case Value::Kind::Null:
      out.reset();
      return reader.readNull();
    case Value::Kind::String:
      if (!reader.readString(value.Text)) {
        return false;
      }
      break;
    case Value::Kind::Bool: {
      bool flag = false;
      if (!reader.readBool(flag)) {
        return false;
      }
      value.Text = flag ? "true" : "false";
      break;
    }
    case Value::Kind::Number: {
      NumberToken number;
      if (!reader.readNumber(number)) {
        return false;
      }
      if (!std::isfinite(number.Number)) {
        return ctx.badNumber(number.Literal, "double");
      }
      // The text is produced from the double and not copied from the literal, so the input's own
      // spelling of the number is not kept.
      appendDouble(value.Text, number.Number);
      break;
    }
    case Value::Kind::Array:
    case Value::Kind::Object: {
      // The compact text is about as long as the rest of the input at most, short of escapes;
      // reserving it keeps a large value from being copied while it grows (memory not written
      // is not taken from the system).
      value.Text.reserve(reader.remaining());
      std::string overflow;
      if (!reader.writeCompact(value.Text, overflow)) {
        // writeCompact stops for one of two reasons: the input is bad, which failed() reports, or
        // a number does not fit a double, in which case overflow holds its literal for the
        // message.
        return reader.failed() ? false : ctx.badNumber(overflow, "double");
      }
      break;
    }
  }
  out = std::move(value);
  return true;
}

}  // namespace engine::json

namespace engine::json {

bool readValue(Reader& reader, std::optional<Value>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  // Marks where the value begins. skipValue then moves the cursor past its end, and the bytes
  // between the two are parsed into a tree, so the input must stay in place until then.
  const char* start = reader.cursor();
  if (!reader.skipValue()) {
    return false;
  }
  ParseResult parsed =
      parseFirstValue(std::string_view(start, static_cast<std::size_t>(reader.cursor() - start)));
  // Hands the null and overflow rules to the tree version, which resets out for null and otherwise
  // moves the parsed root into it.
  return decodeValue(parsed.Root, out, ctx);
}

}  // namespace engine::json
