#pragma once
// Decoding of parsed JSON (json::Value) into plain records, with the engine's input rules:
//  - a member name is matched to a field exactly first, otherwise without regard to letter case
//    (ASCII letters; also U+017F (long s) matches 's' and U+212A (Kelvin sign) matches 'k');
//  - members that match no field are ignored;
//  - null leaves a plain field (text, integer, boolean, inner record) as it is, and sets an
//    optional record, a map or a free-form value back to absent;
//  - a JSON kind that does not fit its field fails the whole decode with a description such as
//    "json: cannot unmarshal number into field ProxyRequest.headers of type string";
//  - a member that appears twice is decoded on top of the earlier one: records and maps merge
//    member by member, everything else is replaced.
// Field kinds: std::string (JSON strings only), std::optional<std::string> (the same, absent for
// null: it tells an absent text from an empty one), std::int64_t (integer literals in range only:
// no fraction, no exponent, no quotes), bool (true/false only), double (any number that fits),
// string maps (each member value a string, or null for ""), free-form std::optional<Value> (any
// kind; every number must fit a double), records with a Schema, std::optional of a record, and
// std::optional<std::vector> of a record (a JSON array of at most maxArrayItems elements; absent
// for null, a null element is an empty record, a repeated member replaces the earlier array).
//
// A record is declared once with its JSON members:
//
//   template <> struct json::Schema<WatchSpecRequest> {
//     static constexpr std::string_view Name = "WatchSpecRequest";
//     static constexpr std::array Fields{
//         json::field<&WatchSpecRequest::FilePath>("filePath"),
//         json::field<&WatchSpecRequest::CollectionID>("collectionId"),
//     };
//   };
//
// and decoded with readJson<WatchSpecRequest>(body), which reads the text straight into the
// record (members that match no field are skipped without building anything), or from a parsed
// tree with decodeJson<WatchSpecRequest>(body) / decodeRoot<WatchSpecRequest>(value). Both give
// the same outcome for every text, fault texts included; the tree path is the reference that the
// tests and fuzz targets compare the direct one with.
// Inner records need their Schema defined before the outer one's.
//
// A free-form field read directly is a FreeFormValue (json/free_form.hpp): the value's compact
// JSON is written while the text is read, so no tree of it is built either.
#include "json/free_form.hpp"
#include "json/parser.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::json {

/// Outcome of decoding a document into a record. Reads like an optional of the record:
/// `if (!result) use(result.Error); else use(result->Field);`.
template <class T>
struct DecodeResult {
  T Record{};         ///< the decoded record; meaningful only when Error is empty
  std::string Error;  ///< empty on success, else the description of the fault (never empty then)

  bool ok() const noexcept { return Error.empty(); }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() noexcept { return Record; }
  const T& operator*() const noexcept { return Record; }
  T* operator->() noexcept { return &Record; }
  const T* operator->() const noexcept { return &Record; }
};

/// State of one decode: the path of the field being decoded (for the fault text) and the fault.
class DecodeContext {
 public:
  explicit DecodeContext(std::string_view rootType) : RootType(rootType) {}

  /// Records that a value of this JSON kind cannot go into a field of type `typeName`. Returns
  /// false, so decoders can `return ctx.mismatch(...)`.
  bool mismatch(const Value& value, std::string_view typeName);
  bool mismatch(Value::Kind kind, std::string_view typeName);
  /// Records that the number `value` does not fit a field of type `typeName`. Returns false.
  bool badNumber(const Value& value, std::string_view typeName);
  bool badNumber(std::string_view literal, std::string_view typeName);
  /// Records that an array holds more elements than a field of type `typeName` takes. Returns
  /// false.
  bool tooManyItems(std::size_t limit, std::string_view typeName);

  void enter(std::string_view fieldName) { Path.push_back(fieldName); }
  void leave() { Path.pop_back(); }

  const std::string& error() const noexcept { return Error; }
  std::string takeError() { return std::move(Error); }

 private:
  bool fail(std::string_view what, std::string_view typeName);

  std::string_view RootType;
  std::vector<std::string_view> Path;
  std::string Error;
};

/// True when the member name `name` matches the field name `fieldName` without regard to letter
/// case (see the rules at the top). The exact match is tried separately, first.
bool equalFoldName(std::string_view name, std::string_view fieldName);

/// Elements an array of records may hold: a record takes far more memory than the few bytes of
/// its JSON ("{}," or "null,"), so the count is bounded, not only the text's size.
inline constexpr std::size_t maxArrayItems = 10000;

/// One JSON member of a record: its name and how to decode into the record's field.
template <class Record>
struct Field {
  std::string_view Name;
  bool (*Decode)(Value& value, Record& record, DecodeContext& ctx);
  bool (*Read)(Reader& reader, Record& record, DecodeContext& ctx);
};

/// Specialise for each record type: `static constexpr std::string_view Name` (used in fault
/// texts) and `static constexpr std::array Fields` of json::field<...>(...).
template <class Record>
struct Schema;

template <class T>
concept HasSchema = requires {
  Schema<T>::Name;
  Schema<T>::Fields;
};

// Decoders of the field kinds. Each returns false after recording the fault in `ctx`. They may
// move strings and values out of `value`.
bool decodeValue(Value& value, std::string& out, DecodeContext& ctx);
bool decodeValue(Value& value, std::optional<std::string>& out, DecodeContext& ctx);
bool decodeValue(Value& value, std::int64_t& out, DecodeContext& ctx);
bool decodeValue(Value& value, bool& out, DecodeContext& ctx);
bool decodeValue(Value& value, double& out, DecodeContext& ctx);
bool decodeValue(Value& value, std::map<std::string, std::string>& out, DecodeContext& ctx);
bool decodeValue(Value& value, std::optional<std::map<std::string, std::string>>& out,
                 DecodeContext& ctx);
/// Free-form value: kept as parsed (objects with all their members, in order); absent for null.
bool decodeValue(Value& value, std::optional<Value>& out, DecodeContext& ctx);

/// Free-form value as the text the relay sends; absent for null.
bool decodeValue(Value& value, std::optional<FreeFormValue>& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, Record& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, std::optional<Record>& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, std::optional<std::vector<Record>>& out, DecodeContext& ctx);

// Readers of the same field kinds straight from the text, with the same rules. Each returns false
// after a fault: the reader's (syntax) or one recorded in `ctx`.
bool readValue(Reader& reader, std::string& out, DecodeContext& ctx);
bool readValue(Reader& reader, std::optional<std::string>& out, DecodeContext& ctx);
bool readValue(Reader& reader, std::int64_t& out, DecodeContext& ctx);
bool readValue(Reader& reader, bool& out, DecodeContext& ctx);
bool readValue(Reader& reader, double& out, DecodeContext& ctx);
bool readValue(Reader& reader, std::map<std::string, std::string>& out, DecodeContext& ctx);
bool readValue(Reader& reader, std::optional<std::map<std::string, std::string>>& out,
               DecodeContext& ctx);
bool readValue(Reader& reader, std::optional<FreeFormValue>& out, DecodeContext& ctx);
/// Free-form value as a tree (its text is checked first, then parsed on its own).
bool readValue(Reader& reader, std::optional<Value>& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, Record& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, std::optional<Record>& out, DecodeContext& ctx);

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, std::optional<std::vector<Record>>& out, DecodeContext& ctx);

namespace detail {

template <class T>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};

template <auto Member>
bool decodeMember(Value& value, typename MemberPointer<decltype(Member)>::Record& record,
                  DecodeContext& ctx) {
  return decodeValue(value, record.*Member, ctx);
}

template <auto Member>
bool readMember(Reader& reader, typename MemberPointer<decltype(Member)>::Record& record,
                DecodeContext& ctx) {
  return readValue(reader, record.*Member, ctx);
}

template <class Record>
const Field<Record>* findField(const auto& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.Name == name) {
      return &f;
    }
  }
  for (const auto& f : fields) {
    if (equalFoldName(name, f.Name)) {
      return &f;
    }
  }
  return nullptr;
}

/// The type name of an array of `Record` in fault texts: "[]" and the record's name.
template <class Record>
std::string arrayTypeName() {
  return "[]" + std::string(Schema<Record>::Name);
}

}  // namespace detail

/// The Field entry for the data member `Member` under the JSON name `name`.
template <auto Member>
constexpr auto field(std::string_view name) {
  using Record = typename detail::MemberPointer<decltype(Member)>::Record;
  return Field<Record>{name, &detail::decodeMember<Member>, &detail::readMember<Member>};
}

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, Record& out, DecodeContext& ctx) {
  if (value.isNull()) {
    return true;
  }
  if (value.kind() != Value::Kind::Object) {
    return ctx.mismatch(value, Schema<Record>::Name);
  }
  for (auto& member : value.members()) {
    const Field<Record>* f = detail::findField<Record>(Schema<Record>::Fields, member.Name);
    if (f == nullptr) {
      continue;
    }
    ctx.enter(f->Name);
    if (!f->Decode(member.Val, out, ctx)) {
      return false;
    }
    ctx.leave();
  }
  return true;
}

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, std::optional<Record>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  if (value.kind() != Value::Kind::Object) {
    return ctx.mismatch(value, Schema<Record>::Name);
  }
  if (!out) {
    out.emplace();
  }
  return decodeValue(value, *out, ctx);
}

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, Record& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    return reader.readNull();
  }
  if (kind != Value::Kind::Object) {
    return ctx.mismatch(kind, Schema<Record>::Name);
  }
  if (!reader.beginObject()) {
    return false;
  }
  std::string name;
  while (reader.nextMember(&name)) {
    const Field<Record>* f = detail::findField<Record>(Schema<Record>::Fields, name);
    if (f == nullptr) {
      if (!reader.skipValue()) {
        return false;
      }
      continue;
    }
    ctx.enter(f->Name);
    if (!f->Read(reader, out, ctx)) {
      return false;
    }
    ctx.leave();
  }
  return !reader.failed();
}

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, std::optional<Record>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    out.reset();
    return reader.readNull();
  }
  if (kind != Value::Kind::Object) {
    return ctx.mismatch(kind, Schema<Record>::Name);
  }
  if (!out) {
    out.emplace();
  }
  return readValue(reader, *out, ctx);
}

template <class Record>
requires HasSchema<Record>
bool decodeValue(Value& value, std::optional<std::vector<Record>>& out, DecodeContext& ctx) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  if (value.kind() != Value::Kind::Array) {
    return ctx.mismatch(value, detail::arrayTypeName<Record>());
  }
  if (value.items().size() > maxArrayItems) {
    return ctx.tooManyItems(maxArrayItems, detail::arrayTypeName<Record>());
  }
  std::vector<Record> items(value.items().size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!decodeValue(value.items()[i], items[i], ctx)) {
      return false;
    }
  }
  out = std::move(items);
  return true;
}

template <class Record>
requires HasSchema<Record>
bool readValue(Reader& reader, std::optional<std::vector<Record>>& out, DecodeContext& ctx) {
  Value::Kind kind{};
  if (!reader.peek(kind)) {
    return false;
  }
  if (kind == Value::Kind::Null) {
    out.reset();
    return reader.readNull();
  }
  if (kind != Value::Kind::Array) {
    return ctx.mismatch(kind, detail::arrayTypeName<Record>());
  }
  if (!reader.beginArray()) {
    return false;
  }
  std::vector<Record> items;
  while (reader.nextItem()) {
    if (items.size() == maxArrayItems) {
      return ctx.tooManyItems(maxArrayItems, detail::arrayTypeName<Record>());
    }
    if (!readValue(reader, items.emplace_back(), ctx)) {
      return false;
    }
  }
  if (reader.failed()) {
    return false;
  }
  out = std::move(items);
  return true;
}

/// Outcome of readJson beyond the record: whether the fault is that the text ran out.
struct ReadInfo {
  bool RanOutOfInput = false;
};

/// Reads the first JSON value of `text` straight into a fresh Record, with the outcome that
/// parseFirstValue(text, inputComplete) followed by decodeRoot would give: a syntax fault anywhere
/// in the value comes before a decoding fault. `info`, when given, tells whether the fault is
/// that the text ran out (as ParseResult::RanOutOfInput).
template <class Record>
requires HasSchema<Record> DecodeResult<Record> readJson(std::string_view text,
                                                         bool inputComplete = true,
                                                         ReadInfo* info = nullptr) {
  DecodeResult<Record> result;
  Reader reader(text, inputComplete);
  DecodeContext ctx(Schema<Record>::Name);
  if (reader.startRoot()) {
    if (!readValue(reader, result.Record, ctx) && !reader.failed()) {
      reader.skipRest();
    }
    reader.finishRoot();
  }
  if (reader.failed()) {
    result.Record = Record{};
    result.Error = reader.error();
    if (info != nullptr) {
      info->RanOutOfInput = reader.ranOutOfInput();
    }
  } else if (!ctx.error().empty()) {
    result.Record = Record{};
    result.Error = ctx.takeError();
  }
  return result;
}

/// Decodes a parsed document into a fresh Record. A top-level null gives the empty record.
template <class Record>
requires HasSchema<Record> DecodeResult<Record> decodeRoot(Value& root) {
  DecodeResult<Record> result;
  DecodeContext ctx(Schema<Record>::Name);
  if (!decodeValue(root, result.Record, ctx)) {
    result.Error = ctx.takeError();
  }
  return result;
}

/// Parses the first JSON value of the complete text `text` and decodes it into a fresh Record.
/// The fault is the parser's ("EOF", "unexpected EOF", "invalid character ...") or the decoder's.
template <class Record>
requires HasSchema<Record> DecodeResult<Record> decodeJson(std::string_view text) {
  ParseResult parsed = parseFirstValue(text);
  if (!parsed.ok()) {
    DecodeResult<Record> result;
    result.Error = std::move(parsed.Error);
    return result;
  }
  return decodeRoot<Record>(parsed.Root);
}

}  // namespace engine::json
