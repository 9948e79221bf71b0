/*
 * Decodes the updater's public key and settings and decides whether a package was signed with that
 * key for the expected version. A package in memory and a package file take different ways to a
 * digest and then meet in verify_update_digest, which checks first the signature and then the
 * version named in the trusted comment. Nothing is shared between calls, and expected failures
 * come back as values: an empty optional while decoding, a PackageVerifyError while verifying.
 */
#include "updates/updater_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "contracts/json/reader.h"
#include "crypto/base64.h"
#include "contracts/json/utf8.h"
#include "platform/os/process.h"
#include "updates/build_settings.h"

namespace qen::updates {

// Serves both the public key and the signature text, since each is a whole minisign text wrapped
// in one more layer of Base64. The inner key line is therefore decoded a second time in
// decode_updater_key.
std::optional<std::string> base64_utf8_text(std::string_view text) {
  auto decoded = crypto::decode_base64_canonical(json::trim_unicode_white_space(text));
  if (!decoded || !json::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// Splits the text at its first line feed into comment and key line; whatever follows the key line
// is ignored. A text with no line feed has no key line and gives nothing.
std::optional<UpdaterKey> decode_updater_key(std::string_view pubkey) {
  auto text = base64_utf8_text(pubkey);
  if (!text) return std::nullopt;
  const auto first_end = text->find('\n');
  if (first_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(first_end + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  // A carriage return is dropped only where a line feed follows it. On an unterminated last line
  // it stays and makes the strict Base64 decoding below fail.
  if (rest.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() < 2 || !line.starts_with("RW")) return std::nullopt;

  auto bytes = crypto::decode_base64_canonical(line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which is why the copies below
  // start at offsets 2 and 10. The size test comes first so that the indexing stays in range.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return std::nullopt;
  }
  std::string_view comment = std::string_view(*text).substr(0, first_end);
  if (comment.ends_with('\r')) comment.remove_suffix(1);
  UpdaterKey key;
  key.comment = std::string(comment);
  for (std::size_t i = 0; i < 8; ++i) key.key.key_id[i] = static_cast<std::uint8_t>((*bytes)[2 + i]);
  for (std::size_t i = 0; i < 32; ++i) key.key.key[i] = static_cast<std::uint8_t>((*bytes)[10 + i]);
  return key;
}

// Each member is taken on its own: a pubkey of the wrong type leaves the key absent but still lets
// requireSignedVersion be read. That flag stays false unless the JSON holds a boolean for it.
UpdaterSettings read_updater_settings(std::string_view facility_settings_json) {
  UpdaterSettings out;
  auto tree = json::parse(facility_settings_json);
  if (!tree || !tree->is_object()) return out;
  const json::Value* updater = tree->find("updater");
  if (!updater || !updater->is_object()) return out;
  if (const json::Value* pubkey = updater->find("pubkey"); pubkey && pubkey->is_string()) {
    out.pubkey = pubkey->as_string();
  }
  if (const json::Value* require = updater->find("requireSignedVersion"); require && require->is_bool()) {
    out.require_signed_version = require->as_bool();
  }
  return out;
}

std::optional<std::string> updater_pubkey_config(std::string_view facility_settings_json) {
  return read_updater_settings(facility_settings_json).pubkey;
}

std::string_view compiled_updater_pubkey() { return build_settings::kUpdaterPubkey; }

std::string compiled_updater_settings_json() {
  // The Base64 alphabet needs no escaping inside a JSON string.
  return R"({"updater":{"pubkey":")" + std::string(compiled_updater_pubkey()) + R"(","requireSignedVersion":true}})";
}

std::string PackageVerifyError::debug() const {
  switch (kind_) {
    case Kind::Signature:
      return "Signature";
    case Kind::VersionMismatch:
      return "VersionMismatch { found: \"" + found_ + "\", expected: \"" + expected_ + "\" }";
    case Kind::VersionMissing:
      return "VersionMissing";
    case Kind::Io:
      return "Io(" + io_.message() + ")";
  }
  return "Unknown";
}

namespace {

// Rejects a signature that is not pre-hashed, because the callers have only a digest to check it
// against, and one whose key id differs from the key's. Both cases, like unreadable text, end in
// the same Signature error.
std::expected<manifest::MinisignSignature, PackageVerifyError> read_signature(const UpdaterKey& key,
                                                                              std::string_view signature_text) {
  auto text = base64_utf8_text(signature_text);
  if (!text) return std::unexpected(PackageVerifyError::signature());
  auto signature = manifest::parse_minisign_signature(*text);
  if (!signature || signature->algorithm != manifest::SignatureAlgorithm::Prehashed ||
      signature->key_id != key.key.key_id) {
    return std::unexpected(PackageVerifyError::signature());
  }
  return std::move(*signature);
}

// The first field that starts with "version:" decides, and later ones are not looked at. The
// comparison is by exact text, so "1.2.0" does not match "1.2.0+a". For "a:1", a tab and
// "version:1.2.0", the first pass skips "a:1", start moves past the tab to 4, and the second pass
// finds "1.2.0".
std::expected<void, PackageVerifyError> check_version_field(std::string_view trusted_comment,
                                                            std::string_view expected_version) {
  constexpr std::string_view prefix = "version:";
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t', start);
    const std::string_view field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(prefix)) {
      const std::string_view found = field.substr(prefix.size());
      if (found != expected_version) {
        return std::unexpected(PackageVerifyError::version_mismatch(std::string(found), std::string(expected_version)));
      }
      return {};
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return std::unexpected(PackageVerifyError::version_missing());
}

}  // namespace

std::expected<void, PackageVerifyError> verify_update_digest(const UpdaterKey& key,
                                                             const manifest::MinisignDigest& digest,
                                                             std::string_view signature_text,
                                                             std::string_view expected_version) {
  auto signature = read_signature(key, signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (manifest::verify_minisign_digest(key.key, *signature, digest) != manifest::SignatureCheck::Valid) {
    return std::unexpected(PackageVerifyError::signature());
  }
  // The trusted comment is consulted only once the signature is Valid, so a version error implies
  // that the signature itself has passed. updater_verify relies on this order when it waives
  // version errors.
  return check_version_field(signature->trusted_comment, expected_version);
}

std::expected<void, PackageVerifyError> verify_update_package(const UpdaterKey& key, std::string_view package,
                                                              std::string_view signature_text,
                                                              std::string_view expected_version) {
  manifest::MinisignHasher hasher;
  hasher.update(package);
  return verify_update_digest(key, hasher.finish(), signature_text, expected_version);
}

std::expected<manifest::MinisignDigest, std::error_code> digest_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in
  // parent directories are still followed.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  manifest::MinisignHasher hasher;
  // One 1 MiB buffer is reused for each read, so memory use does not grow with the package.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal before it delivered data is simply repeated; other errors
      // end the digest.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so only the n bytes just filled are hashed,
    // not the stale rest of the buffer.
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

std::expected<void, PackageVerifyError> verify_update_package_file(const UpdaterKey& key,
                                                                   const std::filesystem::path& package,
                                                                   std::string_view signature_text,
                                                                   std::string_view expected_version) {
  // The signature text is read before the package, so that a malformed one costs no file read.
  if (auto signature = read_signature(key, signature_text); !signature) return std::unexpected(signature.error());
  auto digest = digest_file(package);
  if (!digest) return std::unexpected(PackageVerifyError::io(digest.error()));
  return verify_update_digest(key, *digest, signature_text, expected_version);
}

}  // namespace qen::updates
