#pragma once
// Strict JSON reading: the text parser that builds a `Value` tree, the typed readers of single values, and
// `RecordReader`, the helper with which a record reader reads an object member by member. All errors are
// `ReadError` values whose texts are the system's fixed reader messages:
//   missing field `{}`            unknown field `{}`, expected {}      duplicate field `{}`
//   invalid type: {}, expected {} invalid value: {}, expected {}       unknown variant `{}`, expected {}
// plus the custom texts of the checked types (pattern failures, "invalid value").

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/json/value.h"

namespace qen::json {

// ---------------------------------------------------------------------------------------------------------
// Errors

struct ReadError {
  std::string text;   // the message itself, without a position
  Position position;  // where the problem was found, when the value came from a text

  // The text followed by " at line L column C" when the position is known. Readers of documents (the
  // manifest, stored files) report this form; readers of values that were already parsed (IPC requests)
  // report `text` alone.
  std::string message() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// ---------------------------------------------------------------------------------------------------------
// Parsing text into a tree

inline constexpr std::size_t max_nesting_depth = 128;

// Parses exactly one JSON value. Refuses a leading byte-order mark, anything but JSON white space (space,
// tab, line feed, carriage return) after the value, an empty text, invalid UTF-8, and arrays/objects nested
// deeper than `max_nesting_depth`. Never throws.
std::expected<Value, ReadError> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Message building blocks (exposed so that hand-written readers produce the same texts)

// What a value is, as the messages name it: null, boolean `true`, integer `5`, integer `-5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected_text(const Value& v);

// A float as the messages show it: the shortest text that reads back to the same double, always with a
// decimal point or an exponent ("1.5", "5.0", "-0.0", "0.0001", "1e20", "1.5e-7"); exponents are used
// below 1e-4 and from 1e16 in magnitude. Non-finite values give "NaN", "inf", "-inf".
std::string float_text(double d);

// A string quoted and escaped as the messages show it: "x", "a\"b", "tab\there".
std::string quoted_text(std::string_view s);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for three or more.
std::string expected_names(std::span<const std::string_view> names);

ReadError invalid_type(const Value& found, std::string_view expected);   // invalid type: {}, expected {}
ReadError invalid_value(const Value& found, std::string_view expected);  // invalid value: {}, expected {}
ReadError missing_field(std::string_view key, Position at = {});
ReadError duplicate_field(std::string_view key, Position at = {});
// "unknown field `k`, expected ..." or, with no names, "unknown field `k`, there are no fields".
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected, Position at = {});
// "unknown variant `v`, expected ..." or, with no names, "unknown variant `v`, there are no variants".
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                          Position at = {});
ReadError custom_error(std::string text, Position at = {});

// ---------------------------------------------------------------------------------------------------------
// Reading rules of a schema

enum class UnknownKeys : std::uint8_t { refuse, ignore };

enum class KeyOrder : std::uint8_t {
  // Members are visited in document order; a known key that occurs twice gives "duplicate field".
  // A wrong JSON type where an enumeration is expected names "variant identifier".
  document,
  // Members are visited in ascending byte order of their keys and a repeated key counts once, its last
  // value winning (the form of a value that was already parsed into a sorted map). A wrong JSON type where
  // an enumeration is expected names "string or map".
  sorted,
};

struct RecordRules {
  UnknownKeys unknown_keys = UnknownKeys::refuse;
  KeyOrder key_order = KeyOrder::document;
};

// UI IPC requests and sidecar messages: the value was parsed first; unknown keys refused.
inline constexpr RecordRules ipc_rules{UnknownKeys::refuse, KeyOrder::sorted};
// Crash-report events: read from their text, unknown and repeated keys refused.
inline constexpr RecordRules strict_document_rules{UnknownKeys::refuse, KeyOrder::document};
// The manifest document and settings: read from their text, unknown keys skipped, repeated known keys
// refused.
inline constexpr RecordRules lenient_document_rules{UnknownKeys::ignore, KeyOrder::document};

// ---------------------------------------------------------------------------------------------------------
// Typed readers of single values. Expectation names: "a string", "a boolean", "u64", "u32", "i64", "f64",
// "a sequence". Integers must be written without fraction or exponent; an integer of the wrong range gives
// "invalid value: integer `-1`, expected u64".

std::expected<std::string, ReadError> read_string(const Value& v);
std::expected<bool, ReadError> read_bool(const Value& v);
std::expected<std::uint64_t, ReadError> read_u64(const Value& v);
std::expected<std::uint32_t, ReadError> read_u32(const Value& v);
std::expected<std::int64_t, ReadError> read_i64(const Value& v);
std::expected<double, ReadError> read_f64(const Value& v);  // any number kind

// ---------------------------------------------------------------------------------------------------------
// Enumerations written as strings. Specialise `EnumSpellings` for an enumeration whose values are the
// ordinals 0..N-1:
//   template <> struct qen::json::EnumSpellings<Theme> {
//     static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
//   };

template <class E>
struct EnumSpellings;

template <class E>
concept SpelledEnum = std::is_enum_v<E> && requires {
  { EnumSpellings<E>::names.size() } -> std::convertible_to<std::size_t>;
};

template <SpelledEnum E>
constexpr std::string_view spelling(E e) {
  const auto i = static_cast<std::size_t>(e);
  return i < EnumSpellings<E>::names.size() ? EnumSpellings<E>::names[i] : std::string_view{};
}

template <SpelledEnum E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  for (std::size_t i = 0; i < EnumSpellings<E>::names.size(); ++i)
    if (EnumSpellings<E>::names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Reads an enumeration from a JSON string; unknown text gives "unknown variant `x`, expected ...", a value
// of another JSON type gives "invalid type: ..., expected string or map" (sorted rules) or
// "..., expected variant identifier" (document rules).
std::expected<std::size_t, ReadError> read_variant_index(const Value& v,
                                                         std::span<const std::string_view> names,
                                                         const RecordRules& rules);

template <SpelledEnum E>
std::expected<E, ReadError> read_enum(const Value& v, const RecordRules& rules) {
  const std::span<const std::string_view> names(EnumSpellings<E>::names.data(),
                                                EnumSpellings<E>::names.size());
  auto i = read_variant_index(v, names, rules);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// ---------------------------------------------------------------------------------------------------------
// Generic value reading. `Reader<T>::read(value, rules)` exists for:
//   std::string, bool, std::uint64_t, std::uint32_t, std::int64_t, double, json::Value (taken as is),
//   std::vector<T>, enumerations with `EnumSpellings`, checked texts (a type with
//   `static std::expected<T, E> check(std::string)` where `E` has a `text` member: read as a string, then
//   checked; a failure gives the check's text), and records: any type for which
//   `read_json(const json::Value&, std::type_identity<T>) -> std::expected<T, json::ReadError>` is found by
//   argument-dependent lookup (declare it in the record's namespace). A record reader applies its own
//   schema's rules; the rules handed down are used only by the enumerations.
//   std::chrono::sys_time<std::chrono::nanoseconds> (RFC 3339 text) is added by "contracts/json/rfc3339.h".

template <class T>
struct Reader;

template <class T>
concept CheckedText = requires(std::string s) {
  {T::check(std::move(s))};
  { T::check(std::move(s)).error().text } -> std::convertible_to<std::string>;
  requires std::same_as<typename decltype(T::check(std::move(s)))::value_type, T>;
};

template <class T>
concept AdlRecord = requires(const Value& v) {
  { read_json(v, std::type_identity<T>{}) } -> std::same_as<std::expected<T, ReadError>>;
};

template <class T>
concept Readable = requires(const Value& v, const RecordRules& r) {
  { Reader<T>::read(v, r) } -> std::same_as<std::expected<T, ReadError>>;
};

template <>
struct Reader<std::string> {
  static std::expected<std::string, ReadError> read(const Value& v, const RecordRules&) {
    return read_string(v);
  }
};
template <>
struct Reader<bool> {
  static std::expected<bool, ReadError> read(const Value& v, const RecordRules&) { return read_bool(v); }
};
template <>
struct Reader<std::uint64_t> {
  static std::expected<std::uint64_t, ReadError> read(const Value& v, const RecordRules&) {
    return read_u64(v);
  }
};
template <>
struct Reader<std::uint32_t> {
  static std::expected<std::uint32_t, ReadError> read(const Value& v, const RecordRules&) {
    return read_u32(v);
  }
};
template <>
struct Reader<std::int64_t> {
  static std::expected<std::int64_t, ReadError> read(const Value& v, const RecordRules&) {
    return read_i64(v);
  }
};
template <>
struct Reader<double> {
  static std::expected<double, ReadError> read(const Value& v, const RecordRules&) { return read_f64(v); }
};
template <>
struct Reader<Value> {
  static std::expected<Value, ReadError> read(const Value& v, const RecordRules&) { return v; }
};

template <SpelledEnum E>
struct Reader<E> {
  static std::expected<E, ReadError> read(const Value& v, const RecordRules& rules) {
    return read_enum<E>(v, rules);
  }
};

template <CheckedText T>
struct Reader<T> {
  static std::expected<T, ReadError> read(const Value& v, const RecordRules&) {
    auto s = read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    auto checked = T::check(std::move(*s));
    if (!checked) return std::unexpected(custom_error(std::string(checked.error().text), v.position()));
    return std::move(*checked);
  }
};

template <class T>
requires(AdlRecord<T> && !CheckedText<T> && !SpelledEnum<T>) struct Reader<T> {
  static std::expected<T, ReadError> read(const Value& v, const RecordRules&) {
    return read_json(v, std::type_identity<T>{});
  }
};

// A JSON array, each element read by `Reader<T>`; the first failing element ends the read.
template <class T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, ReadError> read(const Value& v, const RecordRules& rules) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto e = Reader<T>::read(item, rules);
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }
};

template <class T>
std::expected<T, ReadError> read_value(const Value& v, const RecordRules& rules = ipc_rules) {
  return Reader<T>::read(v, rules);
}

// Parses `text` and reads it as a `T`.
template <class T>
std::expected<T, ReadError> read_text(std::string_view text,
                                      const RecordRules& rules = strict_document_rules) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return Reader<T>::read(*v, rules);
}

// ---------------------------------------------------------------------------------------------------------
// Reading a record (a JSON object) member by member.
//
//   std::expected<CancelJobRequest, json::ReadError> read_json(const json::Value& v,
//                                                              std::type_identity<CancelJobRequest>) {
//     std::optional<UuidString> job_id;
//     auto done = json::RecordReader(v, "CancelJobRequest", json::ipc_rules).required("jobId",
//     job_id).finish(); if (!done) return std::unexpected(done.error()); return
//     CancelJobRequest{std::move(*job_id)};
//   }
//
// Declare the members in the record's declaration order; that order names the expected keys of an unknown
// key and decides which missing key is reported. `finish` then:
//   1. refuses a value that is not an object: "invalid type: ..., expected struct <Name>";
//   2. visits the members (document or sorted order, see `KeyOrder`): an unknown key is refused at once
//      ("unknown field `k`, expected ...") or skipped; in document order a known key seen before gives
//      "duplicate field `k`"; a known key's value is read at once and its first failure ends the read;
//   3. after the last member, reports the first required key (in declaration order) that was not seen:
//      "missing field `k`".
// The targets must outlive `finish`.

enum class Presence : std::uint8_t { required, optional };

class RecordReader {
 public:
  RecordReader(const Value& v, std::string_view record_name, const RecordRules& rules)
      : value_(v), name_(record_name), rules_(rules) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // A required member. `out` is a `T` or a `std::optional<T>` (for types without a default value, such as
  // checked texts); null is a wrong type.
  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    if constexpr (is_optional<T>::value) {
      using Inner = typename T::value_type;
      fields_.push_back({key, Presence::required, [&out, this](const Value& v) -> std::optional<ReadError> {
                           auto e = Reader<Inner>::read(v, rules_);
                           if (!e) return std::move(e.error());
                           out = std::move(*e);
                           return std::nullopt;
                         }});
    } else {
      fields_.push_back({key, Presence::required, [&out, this](const Value& v) -> std::optional<ReadError> {
                           auto e = Reader<T>::read(v, rules_);
                           if (!e) return std::move(e.error());
                           out = std::move(*e);
                           return std::nullopt;
                         }});
    }
    return *this;
  }

  // An optional member: absent or null leave `out` empty.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    fields_.push_back({key, Presence::optional, [&out, this](const Value& v) -> std::optional<ReadError> {
                         if (v.is_null()) {
                           out.reset();
                           return std::nullopt;
                         }
                         auto e = Reader<T>::read(v, rules_);
                         if (!e) return std::move(e.error());
                         out = std::move(*e);
                         return std::nullopt;
                       }});
    return *this;
  }

  // A member that may be absent (then `out` keeps what it holds, its default) but not null.
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    fields_.push_back({key, Presence::optional, [&out, this](const Value& v) -> std::optional<ReadError> {
                         auto e = Reader<T>::read(v, rules_);
                         if (!e) return std::move(e.error());
                         out = std::move(*e);
                         return std::nullopt;
                       }});
    return *this;
  }

  // A member read by the caller's own function, which gets every present value (null included) and
  // returns nothing on success or the error that ends the read.
  RecordReader& custom(std::string_view key, Presence presence,
                       std::function<std::optional<ReadError>(const Value&)> read) {
    fields_.push_back({key, presence, std::move(read)});
    return *this;
  }

  // Runs the read; see above.
  std::expected<void, ReadError> finish();

  const RecordRules& rules() const { return rules_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  struct Field {
    std::string_view key;
    Presence presence;
    std::function<std::optional<ReadError>(const Value&)> read;
  };

  const Value& value_;
  std::string_view name_;
  RecordRules rules_;
  std::vector<Field> fields_;
};

// The same check for a record without members (such as an empty request): an object without keys.
// Any key gives "unknown field `k`, there are no fields" (or is skipped when the rules ignore unknown keys).
std::expected<void, ReadError> read_empty_record(const Value& v, std::string_view record_name,
                                                 const RecordRules& rules);

}  // namespace qen::json
