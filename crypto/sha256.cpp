/*
 * Computes SHA-256 digests through an OpenSSL context that each hasher owns alone. The flag ok_
 * says whether the context can still be used: a failed step clears it, later chunks are then
 * ignored, and the failure shows only at finish. The in-memory and file functions drive the same
 * hasher, one reporting failure by exception, the other by error code.
 */
#include "crypto/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "platform/os/process.h"
#include "text/hex.h"

namespace qen::crypto {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context and a false flag, so its destructor frees nothing and its update
// and finish do no work.
Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), ok_(std::exchange(other.ok_, false)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    ok_ = std::exchange(other.ok_, false);
  }
  return *this;
}

void Sha256::update(std::span<const std::byte> chunk) {
  if (ok_ && !chunk.empty()) ok_ = EVP_DigestUpdate(ctx_, chunk.data(), chunk.size()) == 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  if (!ok_) return std::nullopt;
  // Cleared before finalising, since a finalised context cannot be used again without a new
  // initialisation.
  ok_ = false;
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

Sha256Digest sha256(std::span<const std::byte> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  auto digest = hasher.finish();
  if (!digest) throw std::bad_alloc();
  return *digest;
}

std::string to_hex(const Sha256Digest& digest) { return text::lower_hex(digest); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::expected<Sha256Digest, std::error_code> sha256_file(const std::filesystem::path& path) {
  constexpr std::size_t kReadSize = 65536;
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  Sha256 hasher;
  std::vector<std::byte> buffer(kReadSize);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed: 70,000 bytes may come as 65,536, then 4,464, then 0.
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  return *digest;
}

}  // namespace qen::crypto
