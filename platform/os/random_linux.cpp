/*
 * The functions here all draw their bytes through one loop over getrandom; the others only shape
 * what that loop delivers.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/os/random.h"
#include "text/hex.h"

namespace qen::os {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    // The next call continues behind the bytes already written; an empty span never enters the
    // loop.
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::byte> random_bytes(std::size_t n) {
  std::vector<std::byte> v(n);
  fill_random(v);
  return v;
}

std::string random_hex(std::size_t bytes) { return text::lower_hex(random_bytes(bytes)); }

std::string random_alphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  constexpr unsigned kLimit = 256 - (256 % kSize);   // reject above this to stay uniform
  std::string s;
  s.reserve(n);
  std::byte buf[64];
  while (s.size() < n) {
    fill_random(buf);
    for (std::byte b : buf) {
      const auto v = static_cast<unsigned>(b);
      // 256 % 62 is 8, so kLimit is 248, four full rounds of the alphabet. Bytes 248 to 255 would
      // give A to H a fifth chance.
      if (v >= kLimit) continue;
      s.push_back(kAlphabet[v % kSize]);
      // Without this stop a batch of 64 would overshoot `n`; its leftover bytes are dropped.
      if (s.size() == n) break;
    }
  }
  return s;
}

}  // namespace qen::os
