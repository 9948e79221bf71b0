#pragma once
// The updater key and the package verification every update step relies on.
//
// The key comes from the application context's updater settings: the member "pubkey" of the "updater"
// entry, the standard Base64 form of a two-line minisign public-key text (a comment line, then the key
// line "RW..." that encodes "Ed", the 8-byte key id and the 32-byte Ed25519 key). A package is accepted
// only with a pre-hashed minisign signature by that key whose trusted comment names the expected version
// in a tab-separated field "version:x.y.z".
//
// Everything here is pure and thread-safe, except that the file form of the verification reads a file
// (blocking: run it on the blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/manifest/minisign.h"

namespace qen::updates {

struct UpdaterKey {
  std::string comment;  // the first line, unchanged
  manifest::MinisignPublicKey key;
  friend bool operator==(const UpdaterKey&, const UpdaterKey&) = default;
};

// The text trimmed of Unicode white space, decoded as canonical standard Base64 (padding required, no
// stray bits), when the bytes are valid UTF-8. Nothing otherwise.
std::optional<std::string> base64_utf8_text(std::string_view text);

// The "pubkey" text decoded: Base64 of a text whose second line (without its line feed and a carriage
// return before it) begins with "RW" and decodes to 42 bytes starting with "E" and "d" or "D".
std::optional<UpdaterKey> decode_updater_key(std::string_view pubkey);

// The updater's settings as the application context carries them: a JSON object of facility settings
// whose member "updater" is an object with "pubkey" (a string) and "requireSignedVersion" (a boolean).
struct UpdaterSettings {
  std::optional<std::string> pubkey;  // absent when missing or not a JSON string
  bool require_signed_version = false;
};
// Reads the facility settings' JSON text. A text that is not JSON, or lacks the entry, gives no key.
UpdaterSettings read_updater_settings(std::string_view facility_settings_json);
// The "pubkey" member alone.
std::optional<std::string> updater_pubkey_config(std::string_view facility_settings_json);

// This build's updater settings, as the application context must carry them:
// {"updater":{"pubkey":"<Base64 of the build's updater public key>","requireSignedVersion":true}}.
std::string compiled_updater_settings_json();
// The build's "pubkey" value alone (152 characters for a minisign key with its standard comment).
std::string_view compiled_updater_pubkey();

class PackageVerifyError {
 public:
  enum class Kind : std::uint8_t {
    Signature,        // not Base64 / UTF-8, not a minisign signature, legacy, another key, or not valid
    VersionMismatch,  // the trusted comment names another version
    VersionMissing,   // the trusted comment names no version
    Io,               // the package file could not be read
  };
  static PackageVerifyError signature() { return PackageVerifyError(Kind::Signature); }
  static PackageVerifyError version_mismatch(std::string found, std::string expected) {
    PackageVerifyError e(Kind::VersionMismatch);
    e.found_ = std::move(found);
    e.expected_ = std::move(expected);
    return e;
  }
  static PackageVerifyError version_missing() { return PackageVerifyError(Kind::VersionMissing); }
  static PackageVerifyError io(std::error_code ec) {
    PackageVerifyError e(Kind::Io);
    e.io_ = ec;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& found() const { return found_; }
  const std::string& expected() const { return expected_; }
  std::error_code io_error() const { return io_; }
  std::string debug() const;
  friend bool operator==(const PackageVerifyError&, const PackageVerifyError&) = default;

 private:
  explicit PackageVerifyError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string found_;
  std::string expected_;
  std::error_code io_;
};

// A signature text read and checked against the key (steps 1 and 2 of the verification) for a package
// whose BLAKE2b-512 digest is `digest`; then the version field of its trusted comment.
std::expected<void, PackageVerifyError> verify_update_digest(const UpdaterKey& key,
                                                             const manifest::MinisignDigest& digest,
                                                             std::string_view signature_text,
                                                             std::string_view expected_version);

// The package in memory.
std::expected<void, PackageVerifyError> verify_update_package(const UpdaterKey& key, std::string_view package,
                                                              std::string_view signature_text,
                                                              std::string_view expected_version);

// The package file, streamed (never held in memory whole). Blocking.
std::expected<void, PackageVerifyError> verify_update_package_file(const UpdaterKey& key,
                                                                   const std::filesystem::path& package,
                                                                   std::string_view signature_text,
                                                                   std::string_view expected_version);

// The BLAKE2b-512 digest of a file, streamed. Blocking.
std::expected<manifest::MinisignDigest, std::error_code> digest_file(const std::filesystem::path& path);

}  // namespace qen::updates
