#include "egress/proxy/credential.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>

#include "platform/os/random.h"

namespace qen::proxy {

namespace {
std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

ProxyCredential credential_from_password(std::string password) {
  ProxyCredential c;
  c.header = "Basic " + base64("qen:" + password);
  c.password = std::move(password);
  return c;
}

ProxyCredential new_proxy_credential() {
  std::array<std::byte, 32> bytes{};
  os::fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string password;
  password.reserve(64);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    password.push_back(kHex[v >> 4]);
    password.push_back(kHex[v & 0xF]);
  }
  return credential_from_password(std::move(password));
}

bool credential_matches(const ProxyCredential& credential, std::optional<std::string_view> presented) {
  if (!presented) return false;
  if (presented->size() != credential.header.size()) return false;
  // CRYPTO_memcmp visits every byte without an early exit.
  return CRYPTO_memcmp(presented->data(), credential.header.data(), presented->size()) == 0;
}

}  // namespace qen::proxy
