#pragma once
// Minisign texts, read by hand, and their verification over libsodium (Ed25519, BLAKE2b-512).
//
// A public-key line is the standard Base64 of 42 bytes: the algorithm tag "Ed", the 8-byte key id and the
// 32-byte Ed25519 public key. A signature text has four lines: an untrusted comment (not read), the
// Base64 of 74 bytes (a 2-byte algorithm tag, the signer's 8-byte key id, a 64-byte Ed25519 signature),
// the trusted comment ("trusted comment: " and its text), and the Base64 of the 64-byte global signature
// over the signature bytes followed by the trusted comment's text. Tag "ED" signs the BLAKE2b-512 digest
// of the data (pre-hashed); tag "Ed" signs the data itself (the legacy form, which this system never
// accepts). Lines end at a line feed; a carriage return before it is not part of the line. Lines after
// the fourth are not read.
//
// Everything here is pure and thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qen::manifest {

using MinisignKeyId = std::array<std::uint8_t, 8>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The Base64 of keys and signatures is crypto/base64.h's: canonical standard Base64, nothing else.

// A minisign public key: its key id and the Ed25519 key.
struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Ed25519PublicKey key{};
  friend bool operator==(const MinisignPublicKey&, const MinisignPublicKey&) = default;
};

// Why a public-key line is refused.
enum class PublicKeyError : std::uint8_t {
  Base64,     // not canonical standard Base64
  Length,     // not 42 bytes
  Algorithm,  // not starting with "Ed"
};

// Reads a key line: the text trimmed of white space (spaces, tabs, carriage returns, line feeds), then
// decoded.
std::expected<MinisignPublicKey, PublicKeyError> decode_public_key_line(std::string_view line);

enum class SignatureAlgorithm : std::uint8_t {
  Prehashed,  // "ED"
  Legacy,     // "Ed"
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  Ed25519Signature global_signature{};
  friend bool operator==(const MinisignSignature&, const MinisignSignature&) = default;
};

// Why a signature text is refused as malformed.
enum class SignatureTextError : std::uint8_t {
  MissingLine,     // fewer than four lines
  Base64,          // the second or fourth line is not Base64
  Length,          // a decoded length other than 74 (second line) or 64 (fourth line)
  TrustedComment,  // the third line lacks "trusted comment: "
  Algorithm,       // a tag other than "ED" and "Ed"
};

// Reads a signature text. The Base64 lines are trimmed of spaces and tabs first.
std::expected<MinisignSignature, SignatureTextError> parse_minisign_signature(std::string_view text);

// Writes a signature in its text form (with the given untrusted comment), so that parsing it gives the
// same signature back.
std::string format_minisign_signature(const MinisignSignature& signature,
                                      std::string_view untrusted_comment = "signature");

enum class SignatureCheck : std::uint8_t {
  Valid,
  Invalid,  // the signature or the global signature does not verify with the key
  Legacy,   // a legacy signature: never checked, never accepted
};

// Checks a pre-hashed signature and its global signature with `key`. Does not compare key ids.
SignatureCheck verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view data);

// The BLAKE2b-512 digest that a pre-hashed signature signs.
using MinisignDigest = std::array<std::uint8_t, 64>;
// The same check for data too large to hold in memory: `digest` is the BLAKE2b-512 digest of the data,
// computed by the caller as it streams the data (`MinisignHasher`).
SignatureCheck verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                      const MinisignDigest& digest);

// BLAKE2b-512 over data given piece by piece.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::string_view piece);
  MinisignDigest finish();

 private:
  alignas(64) unsigned char state_[384];
};

}  // namespace qen::manifest
