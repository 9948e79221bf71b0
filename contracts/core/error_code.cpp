/*
 * Converts failure codes between enumerator, spelling and ordinal, and turns error records into
 * JSON. An ordinal is also the index of its spelling, so the enumerators and the spellings table
 * must keep the same order.
 */
#include "contracts/core/error_code.h"

namespace qen::contracts {

std::string_view to_string(ErrorCode c) { return json::spelling(c); }

std::ostream& operator<<(std::ostream& os, ErrorCode c) { return os << to_string(c); }

std::expected<ErrorCode, Error> parse_error_code(std::string_view text) {
  if (auto c = json::from_spelling<ErrorCode>(text)) return *c;
  return std::unexpected(Error::invalid_value());
}

std::optional<ErrorCode> error_code_from_ordinal(std::uint8_t ordinal) {
  // The bound is the table size: 9 gives the last code, 10 gives nullopt instead of a value with
  // no enumerator.
  if (ordinal >= error_code_spellings.size()) return std::nullopt;
  return static_cast<ErrorCode>(ordinal);
}

json::Value write_json(const ErrorInfoParams& p) {
  return json::ObjectBuilder()
      .add_optional("bytes", p.bytes)
      .add_optional("count", p.count)
      .add_nonempty("hosts", p.hosts)
      .build();
}

json::Value write_json(const ErrorInfo& e) {
  return json::ObjectBuilder()
      .add("code", e.code)
      .add("params", e.params)
      .add_optional("reportId", e.report_id)
      .build();
}

std::string serialize_error_info(const ErrorInfo& e) { return json::write_compact_lossy(write_json(e)); }

}  // namespace qen::contracts
