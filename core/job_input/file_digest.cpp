/*
 * Hashes a file in fixed-size chunks through OpenSSL's digest context and writes the result with
 * the hexadecimal helpers, which also work alone on any bytes. The descriptor and the context are
 * held by owners that release them on every return path.
 */
#include "core/job_input/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/os/process.h"

namespace qen::job_input {

namespace {
constexpr std::size_t kReadSize = 65536;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

// Appends to `out` and keeps what it already holds; the byte 0xA7 adds "a7".
void hex_lower_into(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_lower_into(bytes, out);
  return out;
}

std::expected<std::string, std::error_code> hash_file_sha256(const std::filesystem::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::vector<std::uint8_t> buffer(kReadSize);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Only zero marks the end of the file; a short read is hashed and the loop goes on.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
    return std::unexpected(std::make_error_code(std::errc::io_error));
  // `len` is 32 for SHA-256, less than the array holds, so only the filled part is converted.
  return hex_lower(std::span(digest.data(), len));
}

}  // namespace qen::job_input
