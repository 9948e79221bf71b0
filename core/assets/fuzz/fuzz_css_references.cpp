// libFuzzer target: reference finding in CSS text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/assets/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::assets::fuzz::css_references(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
