// libFuzzer target: the HTML scanner (style blocks, style-sheet links, references).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/assets/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::assets::fuzz::html_scan(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
