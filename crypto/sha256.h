#pragma once
// SHA-256 over OpenSSL's EVP interface: of bytes in memory, of a stream of chunks, and of a whole file.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

struct evp_md_ctx_st;

namespace qen::crypto {

using Sha256Digest = std::array<std::byte, 32>;

// A streaming SHA-256: chunks in order, then the digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> chunk);
  void update(std::string_view chunk) { update(std::as_bytes(std::span(chunk.data(), chunk.size()))); }
  // The digest of everything given; nothing when the library failed on the way (it fails only when
  // memory runs out). The state is spent afterwards: later calls give nothing.
  std::optional<Sha256Digest> finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

// The digest of `bytes`. Throws std::bad_alloc when memory runs out, the library's only failure.
Sha256Digest sha256(std::span<const std::byte> bytes);
inline Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const Sha256Digest& digest);

// The digest of the whole file at `path`, read 65,536 bytes at a time; an empty file has the digest of
// no bytes. The error of opening or reading it. Blocking: run it on the blocking pool.
std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace qen::crypto
