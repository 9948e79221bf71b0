/*
 * Builds, searches and compares the nodes of a JSON tree. Each factory starts from a default node,
 * which is null, and sets the kind plus the field that holds its content; arrays and objects start
 * empty and grow through `push` and `add`. The kind is what tells later readers which field
 * counts, so lookups and comparison go by it.
 */
#include "contracts/json/value.h"

#include <cmath>

namespace qen::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::unsigned_integer;
  v.unsigned_ = u;
  return v;
}

Value Value::signed_integer(std::int64_t i) {
  // Keeps the signed kind for negatives only, so `signed_integer(5)` equals `unsigned_integer(5)`.
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::signed_integer;
  v.signed_ = i;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::floating;
  v.double_ = d;
  return v;
}

Value Value::floating(double d, std::string written) {
  Value v = floating(d);
  v.text_ = std::move(written);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::unsigned_integer:
      // Integers above 2^53 may round here: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(unsigned_);
    case Kind::signed_integer:
      return static_cast<double>(signed_);
    case Kind::floating:
      return double_;
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  // Searching from the back lets the last duplicate win: in {"a":1,"a":2} the key "a" gives 2. The
  // pointer leads into `members_`, so a later `add` can invalidate it.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

Value& Value::add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v), {}});
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  // The integer 1 and the float 1.0 differ here already.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.bool_ == b.bool_;
    case Kind::unsigned_integer:
      return a.unsigned_ == b.unsigned_;
    case Kind::signed_integer:
      return a.signed_ == b.signed_;
    case Kind::floating:
      // `==` alone would take 0.0 and -0.0 as equal; NaN stays unequal even to itself.
      return a.double_ == b.double_ && std::signbit(a.double_) == std::signbit(b.double_);
    case Kind::string:
      return a.text_ == b.text_;
    case Kind::array:
      return a.items_ == b.items_;
    case Kind::object:
      return a.members_ == b.members_;
  }
  return false;
}

}  // namespace qen::json
