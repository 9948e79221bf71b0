#pragma once
// The built-in manifest trust: the two manifest-signing public keys (Current and Next) and the installer
// manifest with its signature, compiled into the program at build time.
//
// A manifest is trusted only when one of the two keys signed it. Keys are identified everywhere by the
// padded standard Base64 of their 32 raw Ed25519 bytes (`ManifestKey::id`). Only the keys are checked when
// the trust is loaded; the installer manifest is verified like any other candidate at every refresh.
//
//   auto trust = qen::manifest::load_builtin_manifest_trust();   // once, in the setup hook
//   if (!trust) fail(trust.error().text());                      // "a built-in manifest key is malformed"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/manifest/minisign.h"

namespace qen::manifest {

enum class KeyRole : std::uint8_t { Current = 0, Next = 1 };
// "Current" or "Next".
std::string_view to_string(KeyRole role);

struct ManifestKey {
  std::string id;                // Base64 (padded, 44 characters) of the 32 key bytes
  MinisignPublicKey public_key;  // as the verifier needs it
  MinisignKeyId key_id{};        // compared with the key id inside a signature
  KeyRole role = KeyRole::Current;
};

// Exactly two keys: Current first, Next second. Verification tries them in that order.
struct ManifestKeySet {
  std::array<ManifestKey, 2> keys;
  const ManifestKey& current() const { return keys[0]; }
  const ManifestKey& next() const { return keys[1]; }
};

// A signed manifest as it arrives: the document bytes exactly as signed and the minisign signature text.
struct ManifestCandidate {
  std::string bytes;
  std::string signature;
  friend bool operator==(const ManifestCandidate&, const ManifestCandidate&) = default;
};

struct ManifestTrust {
  ManifestKeySet keys;
  ManifestCandidate installer;
};

class KeySetError {
 public:
  enum class Kind : std::uint8_t { Malformed, Duplicate };
  static KeySetError malformed(KeyRole role) { return KeySetError(Kind::Malformed, role); }
  static KeySetError duplicate() { return KeySetError(Kind::Duplicate, KeyRole::Current); }

  Kind kind() const { return kind_; }
  // The key that is malformed (Malformed only).
  KeyRole role() const { return role_; }
  // "the Current public key is malformed", "the current and next keys share a key or key id".
  std::string text() const;
  // "Malformed(Next)", "Duplicate".
  std::string debug() const;
  friend bool operator==(const KeySetError&, const KeySetError&) = default;

 private:
  KeySetError(Kind k, KeyRole r) : kind_(k), role_(r) {}
  Kind kind_;
  KeyRole role_;
};

// The loader's error as the setup hook reports it: always "a built-in manifest key is malformed", with the
// key-set error as its cause.
class TrustError {
 public:
  explicit TrustError(KeySetError key) : key_(key) {}
  const KeySetError& key() const { return key_; }
  std::string text() const { return "a built-in manifest key is malformed"; }
  // The cause's text.
  std::string cause_text() const { return key_.text(); }
  // "Key(Malformed(Current))".
  std::string debug() const { return "Key(" + key_.debug() + ")"; }
  friend bool operator==(const TrustError&, const TrustError&) = default;

 private:
  KeySetError key_;
};

// Loads the trust data compiled into the program. Reads only constants; does no input or output.
std::expected<ManifestTrust, TrustError> load_builtin_manifest_trust();

// The same over given texts: two minisign public-key texts (comment line, key line), the installer
// manifest bytes and its signature text.
std::expected<ManifestTrust, TrustError> load_manifest_trust(std::string_view current_key_text,
                                                             std::string_view next_key_text,
                                                             std::string_view installer_manifest,
                                                             std::string_view installer_signature);

// The second line of a key text (a carriage return before its line feed excluded); empty when there is
// none.
std::string_view builtin_key_line(std::string_view key_text);

// One key line (white space around it ignored) as a key with `role`, or Malformed with that role.
std::expected<ManifestKey, KeySetError> parse_manifest_key(KeyRole role, std::string_view line);

// Both keys, Current first; the first malformed one is reported (Current before Next); equal keys or
// equal key ids are Duplicate.
std::expected<ManifestKeySet, KeySetError> build_manifest_keys(std::string_view current_line,
                                                               std::string_view next_line);

}  // namespace qen::manifest
