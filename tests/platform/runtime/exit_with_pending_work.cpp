// Starts blocking work that would run for ten minutes, does not wait for it, and returns from main.
#include <chrono>
#include <thread>

#include "platform/runtime/runtime.h"

int main() {
  qen::runtime::Runtime rt(1);
  qen::runtime::asio::post(qen::runtime::blocking_pool(),
                           [] { std::this_thread::sleep_for(std::chrono::minutes(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
