#pragma once
// The contracts' conversion error: one text, either a pattern failure
// ("doesn't match pattern \"^[0-9a-f]{64}$\"") or "invalid value".

#include <ostream>
#include <string>

namespace qen::contracts {

struct Error {
  std::string text;

  static Error invalid_value() { return Error{"invalid value"}; }
  // "doesn't match pattern " followed by the pattern in double quotes.
  static Error pattern_mismatch(std::string_view pattern);

  // Display form: the text itself.
  const std::string& display() const { return text; }
  // Debug form: Error { text: "..." }.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }
};

}  // namespace qen::contracts
