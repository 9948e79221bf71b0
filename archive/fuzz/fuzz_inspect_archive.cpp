// libFuzzer target: archive inspection and normalisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/fuzz/fuzz_entries.h"

// Runs the invariant check on each input and aborts when it returns false, which libFuzzer reports
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::archive::fuzz::inspect_archive_bytes(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
