// libFuzzer target: the update feed and key readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qen::updates::fuzz::update_texts(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  return 0;
}
