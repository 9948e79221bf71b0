#pragma once
// Waiting for an effect that reaches another thread or process a moment later.

#include <chrono>
#include <thread>

namespace qen::test_support {

// True as soon as `pred` holds; false when it still does not after `limit`. The limit only turns a fault
// into a failure instead of a hang, so it is generous; a passing test never waits for it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace qen::test_support
