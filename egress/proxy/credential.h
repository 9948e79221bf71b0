#pragma once
// The per-run credential of the proxy and the check of a presented Proxy-Authorization value.

#include <optional>
#include <string>
#include <string_view>

namespace qen::proxy {

struct ProxyCredential {
  // 64 lowercase hexadecimal digits (32 random bytes).
  std::string password;
  // The exact expected Proxy-Authorization value: "Basic " + Base64("qen:" + password).
  std::string header;
};

// A fresh credential from the system's random generator. The generator cannot fail on a supported
// kernel (`qen::os::fill_random` ends the process if it does), so this always yields a credential.
ProxyCredential new_proxy_credential();

// The credential for a given password (the header derived from it).
ProxyCredential credential_from_password(std::string password);

// True only when `presented` equals the expected header exactly. The comparison takes the same time for
// every value of the expected length, whatever its content.
bool credential_matches(const ProxyCredential& credential, std::optional<std::string_view> presented);

}  // namespace qen::proxy
