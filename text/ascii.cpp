/*
 * Copies the text and lower-cases the copy in place.
 */
#include "text/ascii.h"

namespace qen::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  make_ascii_lower(out);
  return out;
}

}  // namespace qen::text
