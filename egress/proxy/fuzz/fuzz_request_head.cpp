// libFuzzer target: the proxy's request-head reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "egress/proxy/fuzz/fuzz_entries.h"

// Passes each libFuzzer input to the invariant check and aborts on a broken one, which libFuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::proxy::fuzz::request_head(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
