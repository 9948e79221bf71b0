#pragma once
// Domain to ASCII: UTS-46 processing through ICU as the URL parser needs it.

#include <optional>
#include <string>
#include <string_view>

namespace qen::url {

// Maps a (percent-decoded, possibly non-UTF-8) domain to its ASCII form: non-transitional processing,
// Bidi and ContextJ checks on, STD3 rules, hyphen checks and DNS length checks off. Nothing on failure or
// when the result is empty. Pure-ASCII domains without "xn--" labels are only lower-cased.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qen::url
