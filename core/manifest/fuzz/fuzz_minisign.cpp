// libFuzzer target: the minisign text readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/manifest/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer counts the abort as a crash and keeps the input; the view spans exactly size
  // unterminated bytes.
  if (!qen::manifest::fuzz::minisign_texts(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
