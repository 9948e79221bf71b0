#pragma once
// The tests' own interface folder as a table of its own (generated at build time), and small helpers
// over the folders the tables were made from.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "ui/context/asset_table.h"

namespace qen::app_context {
const AssetTable& fixture_asset_table();
}

namespace qen::app_context::testing {

// Table path -> bytes of every regular file below `root`.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out["/" + std::filesystem::relative(e.path(), root).generic_string()] = test_support::read_file(e.path());
  return out;
}

// "'sha256-<Base64>'" computed here, independently of the generator.
inline std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace qen::app_context::testing
