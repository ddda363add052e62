#include "json/value.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace engine::json {
namespace {

void appendScalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out.append("null");
      return;
    case Value::Kind::Bool:
      out.append(value.asBool() ? "true" : "false");
      return;
    case Value::Kind::Number:
      appendDouble(out, value.asNumber());
      return;
    case Value::Kind::String:
      appendString(out, value.asString(), Escaping::Html);
      return;
    case Value::Kind::Array:
    case Value::Kind::Object:
      return;
  }
}

// Members of an object in the order they are written: sorted by name (byte order), and of
// members sharing a name only the last one. Names are compared as they are written: a byte that
// is not valid UTF-8 is written as U+FFFD, so "\xE2" and "\xE9" are one name to a reader of the
// output and sort where U+FFFD sorts.
std::vector<const Member*> writeOrder(const std::vector<Member>& members) {
  struct Entry {
    std::string_view Name;
    const Member* M;
  };
  std::vector<std::string> replacedNames;
  replacedNames.reserve(members.size());  // never reallocates: entries point into it
  std::vector<Entry> entries;
  entries.reserve(members.size());
  for (const auto& m : members) {
    std::string_view name = m.Name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      std::string written = replaceInvalidUTF8(name);
      if (written != name) {
        replacedNames.push_back(std::move(written));
        name = replacedNames.back();
      }
    }
    entries.push_back(Entry{name, &m});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  std::vector<const Member*> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].Name == entries[i].Name) {
      continue;  // a later member of the same name wins
    }
    order.push_back(entries[i].M);
  }
  return order;
}

// Destructors recurse into children up to this depth (fast, no allocation); below it the rest of
// the tree is flattened onto a work list, so no depth of tree can exhaust the stack.
constexpr unsigned maxRecursiveRelease = 64;
thread_local unsigned releaseDepth = 0;

struct EncodeFrame {
  const Value* Container;
  std::vector<const Member*> Order;  // objects only
  std::size_t Next = 0;
};

}  // namespace

Value Value::boolean(bool value) {
  Value v;
  v.K = Kind::Bool;
  v.Flag = value;
  return v;
}

Value Value::number(double value, std::string literal) {
  Value v;
  v.K = Kind::Number;
  v.Num = value;
  v.Text = std::move(literal);
  return v;
}

Value Value::number(double value) {
  std::string literal;
  appendDouble(literal, value);
  return number(value, std::move(literal));
}

Value Value::string(std::string text) {
  Value v;
  v.K = Kind::String;
  v.Text = std::move(text);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.K = Kind::Array;
  v.Items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.K = Kind::Object;
  v.Members = std::move(members);
  return v;
}

void Value::setBool(bool value) {
  if (hasChildren()) {
    *this = Value();
  }
  K = Kind::Bool;
  Flag = value;
  Text.clear();
}

void Value::setNumber(double value, std::string_view literal) {
  if (hasChildren()) {
    *this = Value();
  }
  K = Kind::Number;
  Num = value;
  Text.assign(literal);
}

std::string& Value::setString() {
  if (hasChildren()) {
    *this = Value();
  }
  K = Kind::String;
  Text.clear();
  return Text;
}

Value Value::shallowCopy() const {
  Value v;
  v.K = K;
  v.Flag = Flag;
  v.Num = Num;
  v.Text = Text;
  return v;
}

Value::Value(const Value& other) : K(other.K), Flag(other.Flag), Num(other.Num), Text(other.Text) {
  if (!other.hasChildren()) {
    return;
  }
  // Breadth by breadth: each destination's children are built in full before any pointer into
  // them is taken, so the pointers stay valid.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [src, dst] = pending.back();
    pending.pop_back();
    dst->Items.reserve(src->Items.size());
    for (const auto& item : src->Items) {
      dst->Items.push_back(item.shallowCopy());
    }
    dst->Members.reserve(src->Members.size());
    for (const auto& m : src->Members) {
      dst->Members.push_back(Member{m.Name, m.Val.shallowCopy()});
    }
    for (std::size_t i = 0; i < src->Items.size(); ++i) {
      if (src->Items[i].hasChildren()) {
        pending.emplace_back(&src->Items[i], &dst->Items[i]);
      }
    }
    for (std::size_t i = 0; i < src->Members.size(); ++i) {
      if (src->Members[i].Val.hasChildren()) {
        pending.emplace_back(&src->Members[i].Val, &dst->Members[i].Val);
      }
    }
  }
}

Value::Value(Value&& other) noexcept
    : K(other.K),
      Flag(other.Flag),
      Num(other.Num),
      Text(std::move(other.Text)),
      Items(std::move(other.Items)),
      Members(std::move(other.Members)) {
  other.K = Kind::Null;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    swap(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  // `other` may live inside this tree (v = std::move(v.items()[0])): take its content out first;
  // the old children then go with the locals.
  std::vector<Value> items = std::move(other.Items);
  std::vector<Member> members = std::move(other.Members);
  K = other.K;
  Flag = other.Flag;
  Num = other.Num;
  Text = std::move(other.Text);
  Items.swap(items);
  Members.swap(members);
  other.K = Kind::Null;
  return *this;
}

Value::~Value() {
  if (!hasChildren()) {
    return;
  }
  if (releaseDepth >= maxRecursiveRelease) {
    releaseDeep();  // leaves only leaf children for the member destructors
    return;
  }
  ++releaseDepth;
  Items.clear();
  Members.clear();
  --releaseDepth;
}

void Value::swap(Value& other) noexcept {
  std::swap(K, other.K);
  std::swap(Flag, other.Flag);
  std::swap(Num, other.Num);
  Text.swap(other.Text);
  Items.swap(other.Items);
  Members.swap(other.Members);
}

void Value::releaseDeep() noexcept {
  // Only grandchildren can make the member destructors recurse. Move every descendant that has
  // children of its own onto a work list, so each destructor that runs has leaves only.
  const auto takeNested = [](Value& v, std::vector<Value>& pending) {
    for (auto& item : v.Items) {
      if (item.hasChildren()) {
        pending.push_back(std::move(item));
      }
    }
    for (auto& m : v.Members) {
      if (m.Val.hasChildren()) {
        pending.push_back(std::move(m.Val));
      }
    }
  };
  const auto hasNested = [](const Value& v) {
    return std::any_of(v.Items.begin(), v.Items.end(),
                       [](const Value& c) { return c.hasChildren(); }) ||
           std::any_of(v.Members.begin(), v.Members.end(),
                       [](const Member& c) { return c.Val.hasChildren(); });
  };
  if (!hasNested(*this)) {
    return;
  }
  std::vector<Value> pending;
  takeNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeNested(v, pending);
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->K != y->K || x->Items.size() != y->Items.size() ||
        x->Members.size() != y->Members.size()) {
      return false;
    }
    switch (x->K) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Bool:
        if (x->Flag != y->Flag) {
          return false;
        }
        break;
      case Value::Kind::Number:
        if (x->Num != y->Num) {
          return false;
        }
        break;
      case Value::Kind::String:
        if (x->Text != y->Text) {
          return false;
        }
        break;
      case Value::Kind::Array:
      case Value::Kind::Object:
        break;
    }
    for (std::size_t i = 0; i < x->Items.size(); ++i) {
      pending.emplace_back(&x->Items[i], &y->Items[i]);
    }
    for (std::size_t i = 0; i < x->Members.size(); ++i) {
      if (x->Members[i].Name != y->Members[i].Name) {
        return false;
      }
      pending.emplace_back(&x->Members[i].Val, &y->Members[i].Val);
    }
  }
  return true;
}

void appendCompact(std::string& out, const Value& value) {
  std::vector<EncodeFrame> stack;
  // Writes a scalar, or opens a container and pushes its frame.
  const auto start = [&out, &stack](const Value& v) {
    if (v.kind() == Value::Kind::Array) {
      out.push_back('[');
      stack.push_back(EncodeFrame{&v, {}, 0});
    } else if (v.kind() == Value::Kind::Object) {
      out.push_back('{');
      stack.push_back(EncodeFrame{&v, writeOrder(v.members()), 0});
    } else {
      appendScalar(out, v);
    }
  };
  start(value);
  while (!stack.empty()) {
    EncodeFrame& frame = stack.back();
    const std::size_t index = frame.Next++;
    if (frame.Container->kind() == Value::Kind::Array) {
      const auto& items = frame.Container->items();
      if (index == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (index > 0) {
        out.push_back(',');
      }
      start(items[index]);  // may grow the stack: `frame` is not used after this
    } else {
      if (index == frame.Order.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (index > 0) {
        out.push_back(',');
      }
      const Member* m = frame.Order[index];
      appendString(out, m->Name, Escaping::Html);
      out.push_back(':');
      start(m->Val);
    }
  }
}

std::string encodeCompact(const Value& value) {
  std::string out;
  appendCompact(out, value);
  return out;
}

}  // namespace engine::json
