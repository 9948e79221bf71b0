/*
 * Converts between bytes and padded Base64 with OpenSSL's block functions; the decoder checks the
 * form first and encodes its result again, so each byte string has one accepted text.
 */
#include "crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "text/ascii.h"

namespace qen::crypto {

std::string encode_base64(std::string_view bytes) {
  // Three bytes become four characters, and that length must fit the `int` that `EVP_EncodeBlock`
  // returns.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3))
    throw std::length_error("too long for Base64");
  // The extra byte takes the NUL that `EVP_EncodeBlock` appends: 4 bytes need 8 + 1, and the
  // resize drops the last.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode_base64_canonical(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const std::size_t data =
      text.find_last_not_of('=') == std::string_view::npos ? 0 : text.find_last_not_of('=') + 1;
  const std::size_t padding = text.size() - data;
  if (padding > 2) return std::nullopt;
  auto in_alphabet = [](char c) { return text::is_ascii_alnum(c) || c == '+' || c == '/'; };
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(data), in_alphabet))
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // `EVP_DecodeBlock` counts padding as zero bytes: "QQ==" gives 3, less 2 for the padding, which
  // leaves 1.
  out.resize(out.size() - padding);
  // Leftover bits that are not zero decode to the same bytes as the canonical text; only that one passes.
  if (encode_base64(out) != text) return std::nullopt;
  return out;
}

}  // namespace qen::crypto
