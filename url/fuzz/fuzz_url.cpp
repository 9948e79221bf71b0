// libFuzzer target: the URL parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/fuzz/fuzz_entries.h"

// Hands the fuzzer's bytes to the invariant checks unchanged; aborting makes libFuzzer report the
// input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::url::fuzz::url(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  return 0;
}
