#include "core/manifest/fuzz/fuzz_entries.h"

#include <string>

#include "core/manifest/choice.h"
#include "core/manifest/minisign.h"
#include "core/manifest/trust.h"
#include "crypto/base64.h"

namespace qen::manifest::fuzz {

namespace {

// Two keys made of fixed bytes: the readers and the verifier only need their form.
const ManifestKeySet& fixed_keys() {
  static const ManifestKeySet keys = [] {
    const std::string current = "Ed" + std::string(8, '\x01') + std::string(32, '\x02');
    const std::string next = "Ed" + std::string(8, '\x03') + std::string(32, '\x04');
    return *build_manifest_keys(crypto::encode_base64(current), crypto::encode_base64(next));
  }();
  return keys;
}

bool signature_invariants(std::string_view input) {
  const auto parsed = parse_minisign_signature(input);
  if (parsed != parse_minisign_signature(input)) return false;
  const auto verified = verify_manifest_signature(fixed_keys(), "data", input);
  if (!parsed) return !verified && verified.error() == SignatureProblem::Malformed;
  if (verified) return false;  // no input is signed by keys nobody holds
  // A trusted comment ending in a carriage return loses it when written on a line of its own.
  if (!parsed->trusted_comment.empty() && parsed->trusted_comment.back() == '\r') return true;
  const auto again = parse_minisign_signature(format_minisign_signature(*parsed));
  return again && *again == *parsed;
}

bool key_invariants(std::string_view input) {
  const std::string_view line = builtin_key_line(input);
  const auto key = parse_manifest_key(KeyRole::Next, line);
  if (!key) return key.error() == KeySetError::malformed(KeyRole::Next);
  if (key->id.size() != 44 || key->role != KeyRole::Next) return false;
  const std::string raw = "Ed" + std::string(key->key_id.begin(), key->key_id.end()) +
                          std::string(key->public_key.key.begin(), key->public_key.key.end());
  // The key line, white space aside, is the canonical Base64 of exactly these bytes.
  std::string_view trimmed = line;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  return crypto::encode_base64(raw) == trimmed;
}

bool base64_invariants(std::string_view input) {
  const auto decoded = crypto::decode_base64_canonical(input);
  if (!decoded) return true;
  return crypto::encode_base64(*decoded) == input;
}

}  // namespace

bool minisign_texts(std::string_view input) {
  return signature_invariants(input) && key_invariants(input) && base64_invariants(input);
}

}  // namespace qen::manifest::fuzz
