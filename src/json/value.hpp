#pragma once
// A JSON value as a small tree (json::Value), as the request-body parser produces it, and
// encodeCompact, which writes a free-form value back as compact JSON.
//
// Strings hold the decoded bytes; bytes that are not valid UTF-8 are kept as they are. Numbers keep
// the literal text as written next to its double value. Objects keep their members in document
// order, duplicates included.
//
// Depth: a tree of any depth is safe on any stack. Copy, comparison and encodeCompact walk the tree
// with an explicit work list; destruction recurses at most 64 levels and flattens what lies
// deeper onto a work list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::json {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  /// A null value.
  Value() noexcept = default;

  static Value boolean(bool value);
  /// A number with its literal text as written in the document.
  static Value number(double value, std::string literal);
  /// A number whose literal is the shortest form of `value`.
  static Value number(double value);
  static Value string(std::string text);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return K; }
  bool isNull() const noexcept { return K == Kind::Null; }

  /// The boolean of a Bool value.
  bool asBool() const noexcept { return Flag; }
  /// The double of a Number value: the nearest double of the literal, +-infinity when the literal
  /// lies beyond the range of a double (1e400).
  double asNumber() const noexcept { return Num; }
  /// The literal text of a Number value as written in the document.
  const std::string& numberLiteral() const noexcept { return Text; }
  /// The bytes of a String value.
  const std::string& asString() const noexcept { return Text; }
  std::string& asString() noexcept { return Text; }
  /// The elements of an Array value (empty for other kinds).
  const std::vector<Value>& items() const noexcept { return Items; }
  std::vector<Value>& items() noexcept { return Items; }
  /// The members of an Object value in document order (empty for other kinds).
  const std::vector<Member>& members() const noexcept { return Members; }
  std::vector<Member>& members() noexcept { return Members; }

  // In-place setters, for parsers that build a tree without moving values around. Each drops
  // what the value held before.
  void setBool(bool value);
  void setNumber(double value, std::string_view literal);
  /// Makes this an empty String and returns its bytes, to be filled.
  std::string& setString();

  /// Structural equality: same kinds, numbers equal as doubles, strings byte for byte, elements
  /// and members (names included) pairwise in order.
  friend bool operator==(const Value& a, const Value& b);

  void swap(Value& other) noexcept;

 private:
  bool hasChildren() const noexcept { return !Items.empty() || !Members.empty(); }
  Value shallowCopy() const;
  void releaseDeep() noexcept;

  Kind K = Kind::Null;
  bool Flag = false;
  double Num = 0;
  std::string Text;  // string bytes or number literal
  std::vector<Value> Items;
  std::vector<Member> Members;
};

/// One member of an object value.
struct Member {
  std::string Name;
  Value Val;
};

/// Writes `value` as compact JSON: object members sorted by name in byte order, a name that
/// appears twice written once with its later value (as when decoding into a map), numbers from
/// their double in the shortest form (1.0 -> 1, 1e2 -> 100), strings with Escaping::Html.
std::string encodeCompact(const Value& value);

/// Same as encodeCompact, appending to `out`.
void appendCompact(std::string& out, const Value& value);

}  // namespace engine::json
