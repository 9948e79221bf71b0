// A program that installs the crash hook and then fails in the way its first argument names, for the
// hook's tests, which run it as a child process and look at how it ended and what it left in the
// reports directory (the second argument). A third argument "off" turns the crash-report switch off.

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "contracts/core/build_info.h"
#include "platform/runtime/runtime.h"
#include "report/crash_hook.h"

namespace qen::crash_child {

// The message holds a path: it must never reach a report.
[[gnu::noinline]] void throw_runtime_error() {
  throw std::runtime_error("cannot open /home/anna/secret.xbri");
}

[[gnu::noinline]] void run_on_worker() {
  std::thread worker([] { throw_runtime_error(); });
  worker.join();
}

[[gnu::noinline]] void must_not_throw() noexcept { throw_runtime_error(); }

runtime::Task<void> failing_task() {
  must_not_throw();
  co_return;
}

[[gnu::noinline]] void fail_in_coroutine() {
  runtime::Runtime rt(2);
  rt.block_on(failing_task());
}

// The sanitizer build's null check would report the write before it happens; the fault itself is wanted.
[[gnu::noinline, gnu::no_sanitize("null")]] void write_through_null() {
  volatile int* volatile p = nullptr;  // read at run time, so the compiler cannot see the null
  *p = 1;
}

// Recurses until the stack is gone (the depth is never reached).
[[gnu::noinline]] int recurse(long depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return pad[0];
  return recurse(depth + 1) + pad[0];
}

std::atomic<int> earlier_hook_calls{0};
void earlier_hook() { earlier_hook_calls.fetch_add(1); }

}  // namespace qen::crash_child

int main(int argc, char** argv) {
  using namespace qen;
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_child MODE REPORTS_DIR [off]\n");
    return 2;
  }
  // The crashes are wanted; their core files are not.
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const std::string_view mode = argv[1];
  auto enabled = std::make_shared<std::atomic<bool>>(!(argc > 3 && std::strcmp(argv[3], "off") == 0));
  const bool counting = mode == "eleven" || mode == "ten-then-segv";
  if (counting) std::set_terminate(crash_child::earlier_hook);
  report::crash_hook::install_crash_hook(
      report::CrashReporting{std::string(build_info::kAppVersion), argv[2], enabled});

  if (mode == "uncaught-on-worker") crash_child::run_on_worker();
  if (mode == "noexcept") crash_child::must_not_throw();
  if (mode == "coroutine") crash_child::fail_in_coroutine();
  if (mode == "null") crash_child::write_through_null();
  if (mode == "stack-overflow") return crash_child::recurse(0);
  if (mode == "abort") std::abort();
  if (counting) {
    // The earlier hook returns, so the hook can run again and again in one process.
    for (int i = 0; i < (mode == "eleven" ? 11 : 10); ++i) report::crash_hook::crash_panic_hook();
    std::printf("earlier hook ran %d times\n", crash_child::earlier_hook_calls.load());
    std::fflush(stdout);
    if (mode == "ten-then-segv") crash_child::write_through_null();
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
