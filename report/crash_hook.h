#pragma once
// The process-wide fatal-error hook: a crash report for every fatal internal error of the shell.
//
// Two entries, installed once at start-up by `install_crash_hook`:
// - the terminate handler (`std::set_terminate`): an uncaught exception on any thread, a `noexcept`
//   violation, `std::terminate` in a coroutine task. It runs on the failing thread with its stack still
//   there, captures and names the frames, keeps a report (INTERNAL_ERROR, source "shell") and then calls
//   the handler that was installed before it, so the usual message and the abort are unchanged;
// - a handler of the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on an alternate signal
//   stack where the thread has one. It does only async-signal-safe work (a report without a stack, laid
//   out at installation; see crash_signal_report.h), then restores the default action and raises the
//   signal again, so the process ends by that signal as it would have without the hook.
// Both share one counter: only the first ten fatal errors of a process lead to a report. The
// crash-report switch is read at each decision. A SIGABRT raised by the terminate path on the same thread
// keeps no second report.

#include <vector>

#include "report/crash_reports.h"
#include "report/sanitizer.h"

namespace qen::report::crash_hook {

// At most this many fatal errors of one process lead to a report.
inline constexpr unsigned kMaxHookReports = 10;

// Computes the operating-system description and the signal report's layout, takes the installed
// terminate handler and installs the hook in its place, gives the calling thread an alternate signal
// stack and installs the signal handlers. Once per process: later calls do nothing. Cannot fail.
void install_crash_hook(report::CrashReporting app);

// What the terminate handler does before it ends the process: counts the failure, keeps a report with
// the calling thread's frames while the count allows, writes "the crash report could not be kept: " and
// the text when that failed, and in every case calls the earlier terminate handler. Returns when that
// handler returns (which a terminate handler must not do; tests install one that does).
void crash_panic_hook() noexcept;

// The calling thread's frames, innermost first, each named by its qualified function name with the line
// when the debug information has one (inlined calls count as frames of their own). Leading frames of
// the hook, the stack capture, the exception runtime and the unwinder are skipped; from the first other
// frame on every named frame is kept, up to the 64 that the sanitiser looks at.
std::vector<report::InputFrame> capture_stack_frames();

// Gives the calling thread an alternate signal stack, unless it has one already (the sanitizers install
// their own), so that a stack overflow still reaches the signal handler. The stack is released when the
// thread ends. Threads that the hook cannot reach call this at their start.
void install_signal_stack();

}  // namespace qen::report::crash_hook
