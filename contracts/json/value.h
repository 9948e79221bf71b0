#pragma once
// The JSON tree that every record reader and writer of the system works on. Unlike a generic DOM it keeps
// what a strict reader needs: members in document order with duplicates, the kind of each number as it was
// written (unsigned integer, negative integer, or a number with a fraction or exponent), and the place in
// the source text where each value ended.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qen::json {

// 1-based line and column in the source text; line 0 means "not from a text" (a tree built by code).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // a non-negative integer written without fraction or exponent, up to 2^64-1
  signed_integer,    // a negative integer written without fraction or exponent, down to -2^63
  floating,          // everything else: a fraction, an exponent, an integer outside 64 bits, or "-0"
  string,
  array,
  object,
};

struct Member;

class Value {
 public:
  Value() = default;  // null

  static Value null();  // defined below, once Member is complete (clang needs that)
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value signed_integer(std::int64_t i);  // a non-negative value is stored as unsigned
  static Value floating(double d);
  static Value floating(double d, std::string written);  // keeps the number's text as it was written
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_number() const {
    return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer || kind_ == Kind::floating;
  }

  // Accessors; each is meaningful only for its kind (others give false, 0 or an empty text/list).
  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_signed() const { return signed_; }
  double as_double() const;                               // any number kind, converted
  const std::string& as_string() const { return text_; }  // the decoded text of a string
  // For a floating value read from text: the number exactly as written (empty when built by code).
  const std::string& number_text() const { return text_; }

  const std::vector<Value>& items() const { return items_; }  // array elements
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const {
    return members_;
  }  // object members, in order, duplicates kept
  std::vector<Member>& members() { return members_; }

  // The value of the last member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Building. `push` appends to an array, `add` appends a member to an object (no duplicate check).
  // Both return *this so that calls can be chained.
  Value& push(Value v);
  Value& add(std::string key, Value v);

  // Where this value ended in the source text (after its last character; for a container, after its
  // closing bracket).
  Position position() const { return position_; }
  void set_position(Position p) { position_ = p; }

  // Structural equality; ignores positions and the written form of floats.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double double_ = 0;
  std::string text_;  // string content, or the written form of a floating number
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position position_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;  // where the key's closing quote ended
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value Value::null() { return Value(); }

}  // namespace qen::json
