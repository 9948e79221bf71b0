#pragma once
// `SchemaVersion`: a signed 64-bit integer whose only valid value is 1. Read from JSON as an i64 (a float
// or an out-of-range integer is the reader's own type/value error), then compared with 1: any other value
// gives "invalid value". Written as the integer 1.

#include <cstdint>
#include <expected>

#include "contracts/core/error.h"
#include "contracts/json/reader.h"
#include "contracts/json/writer.h"

namespace qen::contracts {

class SchemaVersion {
 public:
  constexpr SchemaVersion() = default;  // the value 1
  static std::expected<SchemaVersion, Error> check(std::int64_t v) {
    if (v != 1) return std::unexpected(Error::invalid_value());
    return SchemaVersion();
  }
  constexpr std::int64_t value() const { return 1; }
  friend constexpr bool operator==(SchemaVersion, SchemaVersion) { return true; }
};

}  // namespace qen::contracts

template <>
struct qen::json::Reader<qen::contracts::SchemaVersion> {
  static std::expected<qen::contracts::SchemaVersion, ReadError> read(const Value& v, const RecordRules&) {
    auto i = read_i64(v);
    if (!i) return std::unexpected(std::move(i.error()));
    auto s = qen::contracts::SchemaVersion::check(*i);
    if (!s) return std::unexpected(custom_error(s.error().text, v.position()));
    return *s;
  }
};

template <>
struct qen::json::Writer<qen::contracts::SchemaVersion> {
  static Value write(qen::contracts::SchemaVersion) { return Value::signed_integer(1); }
};
