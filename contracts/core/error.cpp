/*
 * Builds the text of a failed pattern check, and a debug form in which that text is quoted and
 * escaped.
 */
#include "contracts/core/error.h"

#include "contracts/json/reader.h"

namespace qen::contracts {

Error Error::pattern_mismatch(std::string_view pattern) {
  std::string text = "doesn't match pattern \"";
  text += pattern;
  text += '"';
  return Error{std::move(text)};
}

std::string Error::debug() const { return "Error { text: " + json::quoted_text(text) + " }"; }

}  // namespace qen::contracts
