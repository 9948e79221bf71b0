#pragma once
// Writing a `Value` tree as JSON text, and the helpers with which a record writer builds its tree.
//
// Compact form: no white space at all. Pretty form: every member and every element on a line of its own,
// indented by two spaces per level, ": " between key and value, empty arrays and objects as "[]" and "{}",
// no line break after the last bracket. Members come out in the order they were added.
// Strings: `"` and `\` escaped with a backslash; \b \f \n \r \t; other characters below U+0020 as \u00xx
// (lowercase hex); everything else, U+007F and non-ASCII included, written as is in UTF-8. A key or string
// that is not valid UTF-8 makes the write fail with a `WriteError`; nothing throws.
// Numbers: integers in plain decimal; floats in their shortest round-trip form with a ".0" added to a whole
// number ("5.0", "1e20"); a non-finite float is written as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"

namespace qen::json {

struct WriteError {
  std::string text;  // "string is not valid UTF-8"
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

std::expected<std::string, WriteError> write_compact(const Value& v);
std::expected<std::string, WriteError> write_pretty(const Value& v);
// The same, appended to `out` (on failure `out` is left as it was).
std::expected<void, WriteError> append_compact(std::string& out, const Value& v);
std::expected<void, WriteError> append_pretty(std::string& out, const Value& v);

// For records whose writing cannot fail: invalid UTF-8 in a string is replaced by U+FFFD instead of failing.
std::string write_compact_lossy(const Value& v);
std::string write_pretty_lossy(const Value& v);

// Appends `s` as a JSON string literal (with quotes) to `out`; fails on invalid UTF-8.
std::expected<void, WriteError> append_string_literal(std::string& out, std::string_view s);


// ---------------------------------------------------------------------------------------------------------
// Turning values into trees. `Writer<T>::write(const T&) -> Value` exists for std::string, string_view,
// const char*, bool, the integer types, double, json::Value, std::vector<T>, std::set<T>, enumerations with
// `EnumSpellings` (their spelling), checked texts (a type with `const std::string& str() const`), and
// records: any type for which `write_json(const T&) -> json::Value` is found by argument-dependent lookup.
// std::chrono::sys_time<std::chrono::nanoseconds> (RFC 3339 text) is added by "contracts/json/rfc3339.h".

template <class T>
struct Writer;

template <class T>
concept CheckedTextOut = requires(const T& t) {
  { t.str() } -> std::convertible_to<const std::string&>;
};

template <class T>
concept AdlRecordOut = requires(const T& t) {
  { write_json(t) } -> std::same_as<Value>;
};

template <>
struct Writer<std::string> {
  static Value write(const std::string& s) { return Value::string(s); }
};
template <>
struct Writer<std::string_view> {
  static Value write(std::string_view s) { return Value::string(std::string(s)); }
};
template <>
struct Writer<const char*> {
  static Value write(const char* s) { return Value::string(std::string(s)); }
};
template <std::size_t N>
struct Writer<char[N]> {
  static Value write(const char (&s)[N]) { return Value::string(std::string(s)); }
};
template <>
struct Writer<bool> {
  static Value write(bool b) { return Value::boolean(b); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) struct Writer<T> {
  static Value write(T u) { return Value::unsigned_integer(u); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) struct Writer<T> {
  static Value write(T i) { return Value::signed_integer(i); }
};
template <>
struct Writer<double> {
  static Value write(double d) { return Value::floating(d); }
};
template <>
struct Writer<Value> {
  static Value write(const Value& v) { return v; }
};
template <SpelledEnum E>
struct Writer<E> {
  static Value write(E e) { return Value::string(std::string(spelling(e))); }
};
template <class T>
requires(CheckedTextOut<T> && !AdlRecordOut<T>) struct Writer<T> {
  static Value write(const T& t) { return Value::string(t.str()); }
};
template <class T>
requires(AdlRecordOut<T>) struct Writer<T> {
  static Value write(const T& t) { return write_json(t); }
};
template <class T>
struct Writer<std::vector<T>> {
  static Value write(const std::vector<T>& list) {
    Value a = Value::array();
    a.items().reserve(list.size());
    for (const auto& x : list) a.push(Writer<T>::write(x));
    return a;
  }
};
template <class T, class C, class A>
struct Writer<std::set<T, C, A>> {
  static Value write(const std::set<T, C, A>& set) {
    Value a = Value::array();
    for (const auto& x : set) a.push(Writer<T>::write(x));
    return a;
  }
};

template <class T>
Value to_value(const T& t) {
  return Writer<std::remove_cvref_t<T>>::write(t);
}

// Builds an object with members in the order of the calls.
//   json::Value write_json(const ErrorInfo& e) {
//     return json::ObjectBuilder().add("code", e.code).add("params", e.params)
//                                 .add_optional("reportId", e.report_id).build();
//   }
class ObjectBuilder {
 public:
  ObjectBuilder() : value_(Value::object()) {}

  template <class T>
  ObjectBuilder& add(std::string key, const T& v) {
    value_.add(std::move(key), to_value(v));
    return *this;
  }
  // Left out when empty.
  template <class T>
  ObjectBuilder& add_optional(std::string key, const std::optional<T>& v) {
    if (v) value_.add(std::move(key), to_value(*v));
    return *this;
  }
  // Left out when the list is empty.
  template <class L>
  ObjectBuilder& add_nonempty(std::string key, const L& list) {
    if (!list.empty()) value_.add(std::move(key), to_value(list));
    return *this;
  }
  ObjectBuilder& add_value(std::string key, Value v) {
    value_.add(std::move(key), std::move(v));
    return *this;
  }

  Value build() && { return std::move(value_); }
  Value build() const& { return value_; }

 private:
  Value value_;
};

}  // namespace qen::json
