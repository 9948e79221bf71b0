// libFuzzer target: the host checks over bare host texts and URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "egress/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::egress::fuzz::host_check(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
