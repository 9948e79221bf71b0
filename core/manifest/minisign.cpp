/*
 * Turns minisign key lines and signature texts into fixed-size arrays and checks the parsed values
 * with libsodium. A caller parses key and signature, then either hands the whole data to
 * verify_minisign or streams it through MinisignHasher and hands the digest to
 * verify_minisign_digest. The first route is built on the second, so pre-hashed signatures meet
 * the same two Ed25519 checks either way. Parsing judges form only: a legacy signature parses and
 * is turned away at verification.
 */
#include "core/manifest/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/base64.h"
#include "text/ascii.h"

namespace qen::manifest {

namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::size_t kKeyBytes = 42;
constexpr std::size_t kSignatureBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Picks libsodium's implementations once, before the first use from any thread. It can only fail when
// the library cannot set itself up at all; its functions still run then.
void ensure_sodium() {
  static const int initialised = sodium_init();
  (void)initialised;
}

// The next line of `rest` (without its line feed and a carriage return before it); advances `rest`.
// Nothing when `rest` holds no more text.
std::optional<std::string_view> next_line(std::string_view& rest) {
  // A final line feed opens no further line: "a\n" yields "a" and then nothing, while "a\n\n"
  // yields "a", an empty line and then nothing.
  if (rest.empty()) return std::nullopt;
  std::string_view line;
  if (auto lf = rest.find('\n'); lf != std::string_view::npos) {
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
  } else {
    line = rest;
    rest = {};
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes, std::size_t offset) {
  // Reads N bytes from offset with no bounds check, so callers compare the decoded length first.
  // The 32-byte key at offset 10, for example, ends exactly at byte 42.
  std::memcpy(out.data(), bytes.data() + offset, N);
}

std::string_view as_chars(const std::uint8_t* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::expected<MinisignPublicKey, PublicKeyError> decode_public_key_line(std::string_view line) {
  auto bytes = crypto::decode_base64_canonical(text::trim(line, text::kLineWhitespace));
  if (!bytes) return std::unexpected(PublicKeyError::Base64);
  if (bytes->size() != kKeyBytes) return std::unexpected(PublicKeyError::Length);
  // Indexing is valid only because the length was checked just before.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(PublicKeyError::Algorithm);
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

std::expected<MinisignSignature, SignatureTextError> parse_minisign_signature(std::string_view text) {
  std::string_view rest = text;
  std::array<std::string_view, 4> lines;
  // All four lines are collected before any is decoded, so a short text is reported as MissingLine
  // whatever its lines contain.
  for (auto& line : lines) {
    auto l = next_line(rest);
    if (!l) return std::unexpected(SignatureTextError::MissingLine);
    line = *l;
  }

  auto signature = crypto::decode_base64_canonical(text::trim(lines[1], text::kLineWhitespace));
  if (!signature) return std::unexpected(SignatureTextError::Base64);
  if (signature->size() != kSignatureBytes) return std::unexpected(SignatureTextError::Length);
  if (!lines[2].starts_with(kTrustedCommentPrefix))
    return std::unexpected(SignatureTextError::TrustedComment);
  auto global = crypto::decode_base64_canonical(text::trim(lines[3], text::kLineWhitespace));
  if (!global) return std::unexpected(SignatureTextError::Base64);
  if (global->size() != kGlobalSignatureBytes) return std::unexpected(SignatureTextError::Length);

  MinisignSignature out;
  // The tag is judged last, so a text with an unknown tag and a damaged fourth line reports the
  // error of the fourth line.
  const std::string_view tag = std::string_view(*signature).substr(0, 2);
  if (tag == "ED") {
    out.algorithm = SignatureAlgorithm::Prehashed;
  } else if (tag == "Ed") {
    out.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return std::unexpected(SignatureTextError::Algorithm);
  }
  copy_into(out.key_id, *signature, 2);
  copy_into(out.signature, *signature, 10);
  // Kept without trimming, because the global signature covers these exact bytes; dropping a
  // trailing space here would make a genuine signature fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

// Neither comment may contain a line feed: it would push the later lines down and the text would
// no longer parse back to the same signature.
std::string format_minisign_signature(const MinisignSignature& signature,
                                      std::string_view untrusted_comment) {
  std::string bin(signature.algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed");
  bin.append(as_chars(signature.key_id.data(), signature.key_id.size()));
  bin.append(as_chars(signature.signature.data(), signature.signature.size()));
  std::string out = "untrusted comment: ";
  out.append(untrusted_comment);
  out += '\n';
  out += crypto::encode_base64(bin);
  out += '\n';
  out += kTrustedCommentPrefix;
  out += signature.trusted_comment;
  out += '\n';
  out +=
      crypto::encode_base64(as_chars(signature.global_signature.data(), signature.global_signature.size()));
  out += '\n';
  return out;
}

SignatureCheck verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view data) {
  // Returns before hashing, so a legacy signature costs no pass over the data.
  if (signature.algorithm == SignatureAlgorithm::Legacy) return SignatureCheck::Legacy;
  MinisignHasher hasher;
  hasher.update(data);
  return verify_minisign_digest(key, signature, hasher.finish());
}

SignatureCheck verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                      const MinisignDigest& digest) {
  if (signature.algorithm == SignatureAlgorithm::Legacy) return SignatureCheck::Legacy;
  ensure_sodium();
  // The signed message is the 64-byte digest itself, passed to plain Ed25519.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) !=
      0) {
    return SignatureCheck::Invalid;
  }

  // The first check says nothing about the trusted comment; this second one ties it to the
  // signature. Its message is the 64 raw signature bytes followed by the comment, so a 10-byte
  // comment gives 74 bytes.
  std::vector<std::uint8_t> global_input(signature.signature.begin(), signature.signature.end());
  global_input.insert(global_input.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_input.data(), global_input.size(),
                                  key.key.data()) != 0) {
    return SignatureCheck::Invalid;
  }
  return SignatureCheck::Valid;
}

// The class holds its state as a raw 384-byte buffer that is cast to libsodium's type, so a larger
// type must stop the build, not overrun the buffer.
static_assert(sizeof(crypto_generichash_state) <= 384, "the hasher's state buffer is too small");
static_assert(crypto_generichash_BYTES_MAX == 64, "BLAKE2b-512");

MinisignHasher::MinisignHasher() {
  ensure_sodium();
  // Hashes without a key. The output length is fixed here and must equal the digest size that
  // finish() asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::string_view piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Finalising uses up the state: call this once, after the last update, and take a new hasher for
// other data.
MinisignDigest MinisignHasher::finish() {
  MinisignDigest digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(), digest.size());
  return digest;
}

}  // namespace qen::manifest
