/*
 * Builds the manifest trust from plain texts. `load_manifest_trust` cuts the key line out of each
 * key text, and `build_manifest_keys` has both lines decoded and refuses a pair that is not
 * distinct. The first failure comes back as a `KeySetError` and is wrapped in a `TrustError` at
 * the top. The installer manifest is carried along unchecked.
 */
#include "core/manifest/trust.h"

#include "core/manifest/builtin_trust_data.h"
#include "crypto/base64.h"

namespace qen::manifest {

std::string_view to_string(KeyRole role) { return role == KeyRole::Current ? "Current" : "Next"; }

std::string KeySetError::text() const {
  // The role is ignored for duplicates; the factory fills it with Current only because the field
  // needs a value.
  if (kind_ == Kind::Duplicate) return "the current and next keys share a key or key id";
  return "the " + std::string(to_string(role_)) + " public key is malformed";
}

std::string KeySetError::debug() const {
  if (kind_ == Kind::Duplicate) return "Duplicate";
  return "Malformed(" + std::string(to_string(role_)) + ")";
}

// The result is a view into `key_text`, which must outlive it. Example: "c\nK\r\nx" becomes
// "K\r\nx", is cut at the line feed to "K\r", and loses the carriage return to give "K".
std::string_view builtin_key_line(std::string_view key_text) {
  const auto first_end = key_text.find('\n');
  if (first_end == std::string_view::npos) return {};
  std::string_view rest = key_text.substr(first_end + 1);
  if (auto lf = rest.find('\n'); lf != std::string_view::npos) rest = rest.substr(0, lf);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

std::expected<ManifestKey, KeySetError> parse_manifest_key(KeyRole role, std::string_view line) {
  auto key = decode_public_key_line(line);
  if (!key) return std::unexpected(KeySetError::malformed(role));
  ManifestKey out;
  // The length is passed explicitly because raw key bytes may include zeros. 32 bytes make ten
  // groups of three (40 characters) and two bytes over (4 more, one of them padding), hence 44.
  out.id = crypto::encode_base64(
      std::string_view(reinterpret_cast<const char*>(key->key.data()), key->key.size()));
  out.key_id = key->key_id;
  out.public_key = *key;
  out.role = role;
  return out;
}

std::expected<ManifestKeySet, KeySetError> build_manifest_keys(std::string_view current_line,
                                                               std::string_view next_line) {
  auto current = parse_manifest_key(KeyRole::Current, current_line);
  if (!current) return std::unexpected(current.error());
  auto next = parse_manifest_key(KeyRole::Next, next_line);
  if (!next) return std::unexpected(next.error());
  // Either match is enough to refuse. A signature names its key by key id, so two different keys
  // with one id could not be told apart by it.
  if (current->id == next->id || current->key_id == next->key_id)
    return std::unexpected(KeySetError::duplicate());
  // The order matters: `current()` and `next()` are fixed indexes into this array.
  return ManifestKeySet{{std::move(*current), std::move(*next)}};
}

std::expected<ManifestTrust, TrustError> load_manifest_trust(std::string_view current_key_text,
                                                             std::string_view next_key_text,
                                                             std::string_view installer_manifest,
                                                             std::string_view installer_signature) {
  auto keys = build_manifest_keys(builtin_key_line(current_key_text), builtin_key_line(next_key_text));
  if (!keys) return std::unexpected(TrustError(keys.error()));
  // The installer texts are copied, so the trust does not depend on the caller's buffers for them.
  return ManifestTrust{std::move(*keys),
                       ManifestCandidate{std::string(installer_manifest), std::string(installer_signature)}};
}

std::expected<ManifestTrust, TrustError> load_builtin_manifest_trust() {
  return load_manifest_trust(builtin::current_key_text(), builtin::next_key_text(),
                             builtin::installer_manifest(), builtin::installer_signature());
}

}  // namespace qen::manifest
