#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding) over OpenSSL.

#include <optional>
#include <string>
#include <string_view>

namespace qen::crypto {

// With padding, without line breaks.
std::string encode_base64(std::string_view bytes);

// The bytes of a canonical text: only the standard alphabet, a length that is a multiple of four, the
// padding that the length needs and nothing after it, and zero bits left over in the last character (the
// one text that `encode_base64` gives for the bytes). No white space is skipped. Anything else: nothing.
std::optional<std::string> decode_base64_canonical(std::string_view text);

}  // namespace qen::crypto
