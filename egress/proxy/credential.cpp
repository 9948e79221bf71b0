/*
 * Builds the proxy's Basic credential and checks a presented value against it. The header is
 * encoded once, so a check compares the text as sent and decodes nothing.
 */
#include "egress/proxy/credential.h"

#include <openssl/crypto.h>

#include "crypto/base64.h"
#include "platform/os/random.h"

namespace qen::proxy {

ProxyCredential credential_from_password(std::string password) {
  ProxyCredential c;
  c.header = "Basic " + crypto::encode_base64("qen:" + password);
  c.password = std::move(password);
  return c;
}

ProxyCredential new_proxy_credential() { return credential_from_password(os::random_hex(32)); }

bool credential_matches(const ProxyCredential& credential, std::optional<std::string_view> presented) {
  if (!presented) return false;
  // CRYPTO_memcmp takes one length for both buffers, so unequal lengths must be turned away first.
  if (presented->size() != credential.header.size()) return false;
  // CRYPTO_memcmp visits every byte without an early exit.
  return CRYPTO_memcmp(presented->data(), credential.header.data(), presented->size()) == 0;
}

}  // namespace qen::proxy
