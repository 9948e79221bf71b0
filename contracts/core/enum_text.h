#pragma once
// Text-to-enumeration conversion of the contracts' string enumerations: the exact, case-sensitive
// spelling gives the value; any other text (a prefix, other letter case, surrounding blanks, the empty
// text) gives "invalid value". The spellings are those of `json::EnumSpellings<E>`.

#include <expected>
#include <string_view>

#include "contracts/core/error.h"
#include "contracts/json/reader.h"

namespace qen::contracts {

template <json::SpelledEnum E>
std::expected<E, Error> parse_enum(std::string_view text) {
  if (auto e = json::from_spelling<E>(text)) return *e;
  return std::unexpected(Error::invalid_value());
}

template <json::SpelledEnum E>
constexpr std::string_view enum_text(E e) {
  return json::spelling(e);
}

}  // namespace qen::contracts
