#include "report/crash_hook.h"

#include <backtrace.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "report/crash_signal_report.h"
#include "report/frame_names.h"

namespace qen::report::crash_hook {

namespace {

// What the terminate path holds, made once and never freed.
struct HookState {
  report::CrashReporting app;
  std::terminate_handler previous = nullptr;
};

std::atomic<HookState*> installed{nullptr};

// Fatal errors seen by this process, across both entries.
std::atomic<std::uint32_t> fatal_errors{0};

// Set while this thread is inside the terminate path; the abort that follows it, and any fault inside
// the hook itself, keep no report of their own. (Thread-local data of the executable is a plain
// thread-pointer access, safe in a signal handler.)
thread_local bool terminate_path_active = false;

[[noreturn]] void on_terminate() noexcept {
  crash_panic_hook();
  std::abort();
}

// ---- Stack capture ----------------------------------------------------------------------------------------

// Leading frames with these names belong to the failure machinery: this module, the stack capture, the
// exception runtime and the unwinder, the sanitizers' interceptors and the program's start-up code.
constexpr std::array<std::string_view, 16> kMachineryPrefixes{
    "qen::report::crash_hook::",
    "backtrace_",
    "_Unwind_",
    "__cxxabiv1::",
    "std::terminate",
    "std::__terminate",
    "std::rethrow_exception",
    "__cxa_",
    "__gxx_personality",
    "__clang_call_terminate",
    "__interceptor_",
    "___interceptor_",
    "__sanitizer",
    "__asan",
    "_start",
    "__libc_start",
};

bool is_machinery(std::string_view function) {
  if (function == "unwind") return true;  // the stack capture's own unwinding callback
  return std::any_of(kMachineryPrefixes.begin(), kMachineryPrefixes.end(),
                     [&](std::string_view p) { return function.starts_with(p); });
}

struct Capture {
  std::vector<report::InputFrame> frames;

  // Returns false once enough frames are kept.
  bool add(std::string function, std::optional<std::uint32_t> line) {
    if (function.empty()) return true;
    if (frames.empty() && is_machinery(function)) return true;
    frames.push_back(report::InputFrame{std::move(function), line});
    return frames.size() < report::kMaxFrames;
  }
};

void on_symbol_error(void*, const char*, int) {}

// The symbol reader, made once (it reads the program's debug information lazily, on first use).
backtrace_state* symbol_state() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, on_symbol_error, nullptr);
  return state;
}

// One frame: the inlined calls at its address, innermost first, then the function that holds them.
struct FrameNames {
  std::vector<report::InputFrame> entries;
  std::string symbol;  // the holding function's name in the symbol table
};

int on_pc_info(void* data, std::uintptr_t, const char*, int lineno, const char* function) {
  auto* names = static_cast<FrameNames*>(data);
  std::optional<std::uint32_t> line;
  if (lineno > 0) line = static_cast<std::uint32_t>(lineno);
  names->entries.push_back(report::InputFrame{function != nullptr ? function : "", line});
  return 0;
}

void on_symbol(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) static_cast<FrameNames*>(data)->symbol = symname;
}

// Names the frame at `pc`. The debug information gives the inlined calls and lines, but not always a
// qualified name (functions of an anonymous namespace, lambdas and many templates have only a short
// one there); the symbol table names the holding function fully, so its name is taken from there.
int on_pc(void* data, std::uintptr_t pc) {
  auto* capture = static_cast<Capture*>(data);
  backtrace_state* symbols = symbol_state();
  FrameNames names;
  backtrace_pcinfo(symbols, pc, on_pc_info, on_symbol_error, &names);
  backtrace_syminfo(symbols, pc, on_symbol, on_symbol_error, &names);
  if (names.entries.empty()) names.entries.push_back(report::InputFrame{"", std::nullopt});
  if (!names.symbol.empty()) names.entries.back().function = names.symbol;
  for (auto& entry : names.entries) {
    if (!capture->add(report::symbol_function_name(entry.function), entry.line)) return 1;
  }
  return 0;
}

}  // namespace

namespace detail {

bool claim_report_slot() noexcept {
  return fatal_errors.fetch_add(1, std::memory_order_relaxed) < kMaxHookReports;
}

bool in_terminate_path() noexcept { return terminate_path_active; }

}  // namespace detail

std::vector<report::InputFrame> capture_stack_frames() {
  Capture capture;
  if (backtrace_state* symbols = symbol_state(); symbols != nullptr) {
    backtrace_simple(symbols, 0, on_pc, on_symbol_error, &capture);
  }
  return std::move(capture.frames);
}

void crash_panic_hook() noexcept {
  HookState* state = installed.load(std::memory_order_acquire);
  if (state == nullptr) return;
  const bool nested = std::exchange(terminate_path_active, true);
  if (!nested && detail::claim_report_slot()) {
    try {
      auto kept = report::write_crash_report(state->app, contracts::ErrorCode::InternalError,
                                             contracts::EventSource::Shell, capture_stack_frames());
      if (!kept) report::print_crash_diagnostic(report::kNotKeptPrefix, kept.error());
    } catch (...) {
      // Keeping the report failed in a way that has no text (memory ran out); it is simply missing.
    }
  }
  if (state->previous != nullptr) state->previous();
  terminate_path_active = nested;
}

void install_crash_hook(report::CrashReporting app) {
  static std::once_flag once;
  std::call_once(once, [&app] {
    const report::InputOs& os = report::os_description();
    (void)symbol_state();
    auto* plan = new SignalReportPlan(SignalReportPlan::prepare(app, os));
    auto* state = new HookState{app, std::get_terminate()};
    installed.store(state, std::memory_order_release);
    std::set_terminate(on_terminate);
    detail::install_fatal_signal_handlers(plan);
  });
}

}  // namespace qen::report::crash_hook
