// libFuzzer target: ui request reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contracts/records/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The length travels with the pointer because libFuzzer does not end the input with a zero byte.
  if (!qen::contracts::fuzz::ui_request(std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
