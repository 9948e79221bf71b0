// The fatal-error hook in real processes: a child program installs it and fails (an uncaught exception
// on a worker thread, a noexcept violation, a failing coroutine task, a null-pointer write, a stack
// overflow, an abort); the test looks at how the child ended and at the reports it left.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/os/process.h"
#include "platform/runtime/runtime.h"
#include "report/crash_hook.h"
#include "report/store.h"
#include "tests/support/temp_dir.h"

// Each child-process test goes through the fixture's run(), which spawns the program with a mode
// and a reports directory, drains its output and waits for its end. The test then compares the
// exit status, the captured text and the reports that reports() loads back from dir_. The modes
// cover two routes into the hook, the terminate handler and fatal signals, and the limits and
// failure cases are tried on both. The last test needs no child: it captures the stack of the test
// process itself through two helpers whose namespaces decide which frames count as the hook's own.
extern char** environ;

namespace qen::report::crash_hook {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct ChildRun {
  os::ExitStatus status;
  std::string out;
  std::string err;
};

// Reads both pipes to their end.
void drain(os::UniqueFd& out_fd, os::UniqueFd& err_fd, std::string& out, std::string& err) {
  // Both pipes are polled in one loop because reading them one after the other could hang: a child
  // blocked on a full stderr pipe would not close stdout.
  std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report a bare hang-up, and
      // the read that returns 0 is what ends it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop. An interrupted read does not get here and is tried again on the next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Runs the child in a fresh temporary root for each test. Members are initialised in order of
// declaration, so root_ must stay above dir_, which is built from it.
class CrashHook : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  TempDir root_{"qen-crash-hook"};
  // Neither of these two levels exists at first, so a kept report shows that the hook created
  // both.
  fs::path dir_ = root_ / "roaming" / "reports";

  ChildRun run(const std::string& mode, const fs::path& dir, bool enabled = true) {
    os::EnvironmentList env;
    // The child gets an explicit environment, so the test's own is copied entry by entry. The
    // split is at the first '=': "A=b=c" becomes the name "A" and the value "b=c", and entries
    // without a name are dropped.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    std::vector<std::string> args{mode, dir.string()};
    if (!enabled) args.emplace_back("off");
    os::ProcessSpec spec{QEN_CRASH_CHILD, std::move(args), std::move(env), root_.path()};
    auto child = rt_.block_on(os::spawn_process(std::move(spec)));
    if (!child) throw std::runtime_error("could not start the child: " + child.error().message());
    ChildRun result;
    os::UniqueFd out_fd = child->take_stdout();
    os::UniqueFd err_fd = child->take_stderr();
    // Draining comes before waiting: a child stuck writing to a full pipe would not exit, and the
    // wait would not end.
    drain(out_fd, err_fd, result.out, result.err);
    result.status = rt_.block_on(child->wait_exit());
    rt_.block_on(child->stop());
    return result;
  }

  std::vector<report::StoredReport> reports() {
    auto loaded = report::load_crash_reports(dir_);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed load yields an empty list, so callers that check the count fail too.
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::vector<report::StoredReport>{};
  }
};

std::string describe(const ChildRun& r) {
  return "exit " + std::to_string(r.status.exit_code) + " signal " + std::to_string(r.status.signal) +
         "\nstderr:\n" + r.err;
}

void expect_hook_report(const report::StoredReport& r) {
  const auto& e = r.report.event;
  EXPECT_EQ(e.source, contracts::EventSource::Shell);
  EXPECT_EQ(e.error_code, contracts::ErrorCode::InternalError);
  EXPECT_EQ(e.message, std::nullopt);
  // The child passes its build's version to the hook, so this literal has to change together with
  // the application version.
  EXPECT_EQ(e.app_version.str(), "0.1.12");
  EXPECT_EQ(e.os.family, contracts::OsFamily::Linux);
}

std::vector<std::string> functions_of(const report::StoredReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.report.event.stack) out.push_back(f.function.str());
  return out;
}

TEST_F(CrashHook, AnUncaughtExceptionOnAWorkerThreadKeepsOneSanitisedReport) {
  const ChildRun r = run("uncaught-on-worker", dir_);
  EXPECT_EQ(r.status.signal, SIGABRT) << describe(r);
  // The earlier terminate handler still ran: the runtime's usual message is there.
  EXPECT_NE(r.err.find("terminate called after throwing an instance of 'std::runtime_error'"),
            std::string::npos)
      << r.err;
  const auto kept = reports();
  ASSERT_EQ(kept.size(), 1u) << describe(r);
  expect_hook_report(kept[0]);
  const auto functions = functions_of(kept[0]);
  ASSERT_FALSE(functions.empty());
  EXPECT_EQ(functions[0], "qen::crash_child::throw_runtime_error") << ::testing::PrintToString(functions);
  EXPECT_TRUE(kept[0].report.event.stack[0].line.has_value());
  // The thread's lambda, inlined or not, is named after the function that made it.
  EXPECT_TRUE(std::any_of(functions.begin() + 1, functions.end(), [](const std::string& f) {
    return f.find("qen::crash_child::run_on_worker") != f.npos;
  })) << ::testing::PrintToString(functions);
  // The raw file is searched, not the parsed fields, so the exception's text would be found
  // anywhere in the JSON.
  const std::string file = read_file(report::report_file_path(dir_, kept[0].id));
  EXPECT_EQ(file.find("/home/anna"), std::string::npos);
  EXPECT_EQ(file.find("secret"), std::string::npos);
}

TEST_F(CrashHook, TerminateFromNoexceptAndFromACoroutineTaskKeepsAReport) {
  for (const std::string mode : {"noexcept", "coroutine"}) {
    SCOPED_TRACE(mode);
    TempDir root("qen-crash-hook-" + mode);
    // reports() reads dir_, so it is moved to a new directory for each mode; otherwise the second
    // pass would also find the first report.
    dir_ = root.path() / "reports";
    const ChildRun r = run(mode, dir_);
    EXPECT_EQ(r.status.signal, SIGABRT) << describe(r);
    const auto kept = reports();
    ASSERT_EQ(kept.size(), 1u) << describe(r);
    expect_hook_report(kept[0]);
    const auto functions = functions_of(kept[0]);
    ASSERT_FALSE(functions.empty());
    EXPECT_TRUE(functions[0].starts_with("qen::crash_child::")) << ::testing::PrintToString(functions);
    EXPECT_NE(std::find(functions.begin(), functions.end(), "qen::crash_child::must_not_throw"),
              functions.end())
        << ::testing::PrintToString(functions);
  }
}

TEST_F(CrashHook, FatalSignalsKeepAReportWithoutAStackAndEndByTheSignal) {
  struct Case {
    std::string mode;
    int signal;
  };
  // abort raises SIGABRT without passing through the terminate handler, so it belongs with the
  // signals and its report has no stack either.
  for (const Case& c : {Case{"null", SIGSEGV}, Case{"stack-overflow", SIGSEGV}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.mode);
    TempDir root("qen-crash-hook-" + c.mode);
    dir_ = root.path() / "reports";
    const ChildRun r = run(c.mode, dir_);
    EXPECT_EQ(r.status.signal, c.signal) << describe(r);
    EXPECT_EQ(r.status.exit_code, -1);
    const auto kept = reports();
    ASSERT_EQ(kept.size(), 1u) << describe(r);
    expect_hook_report(kept[0]);
    EXPECT_TRUE(kept[0].report.event.stack.empty());
    const auto age = std::chrono::system_clock::now() - kept[0].report.created.seconds;
    EXPECT_LT(age, std::chrono::minutes(5));
  }
}

TEST_F(CrashHook, WithTheSwitchOffNothingIsKept) {
  for (const std::string mode : {"uncaught-on-worker", "null"}) {
    SCOPED_TRACE(mode);
    const ChildRun r = run(mode, dir_, false);
    EXPECT_EQ(r.status.signal, mode == "null" ? SIGSEGV : SIGABRT) << describe(r);
    EXPECT_FALSE(fs::exists(dir_));
    // Even the parent must be absent: with the switch off, the hook may not create directories on
    // the way to finding out that nothing is to be stored.
    EXPECT_FALSE(fs::exists(dir_.parent_path()));
  }
}

TEST_F(CrashHook, OnlyTheFirstTenFatalErrorsOfAProcessKeepReports) {
  const ChildRun r = run("eleven", dir_);
  EXPECT_EQ(r.status.exit_code, 0) << describe(r);
  // The eleventh call keeps no report but still passes control to the earlier handler, so the
  // handler's count is one above the number of reports.
  EXPECT_EQ(r.out, "earlier hook ran 11 times\n");
  EXPECT_EQ(reports().size(), 10u);
}

// Ten direct calls use up the process's allowance, then a null write raises the signal. An
// eleventh report here would mean that the two paths count separately.
TEST_F(CrashHook, TheTerminatePathAndTheSignalPathShareTheCount) {
  const ChildRun r = run("ten-then-segv", dir_);
  EXPECT_EQ(r.status.signal, SIGSEGV) << describe(r);
  EXPECT_EQ(r.out, "earlier hook ran 10 times\n");
  EXPECT_EQ(reports().size(), 10u);
}

TEST_F(CrashHook, AReportThatCannotBeWrittenIsPrintedAndTheEarlierHookStillRuns) {
  // A regular file takes the place of the parent directory, so creating the reports directory
  // below it fails.
  write_file(root_ / "roaming", "a file where the data root should be");
  for (const std::string mode : {"uncaught-on-worker", "null"}) {
    SCOPED_TRACE(mode);
    const ChildRun r = run(mode, dir_);
    EXPECT_EQ(r.status.signal, mode == "null" ? SIGSEGV : SIGABRT) << describe(r);
    const std::string line =
        "the crash report could not be kept: the crash report could not be read or written\n";
    const auto at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    if (mode != "null") {
      // The search starts at the hook's own line, which also proves the order: the failure is
      // printed before the earlier handler speaks. The null write has no exception, so that
      // message is not expected there.
      EXPECT_NE(r.err.find("terminate called after throwing", at), std::string::npos) << r.err;
    }
  }
}

TEST_F(CrashHook, NoReportBeyondTwentyStored) {
  fs::create_directories(dir_);
  // Files with report names count towards the limit although "{}" is no valid report, so the
  // directory is full before the child starts.
  for (int i = 0; i < 20; ++i) write_file(dir_ / (report::ReportId::generate().str() + ".json"), "{}");
  for (const std::string mode : {"uncaught-on-worker", "null"}) {
    SCOPED_TRACE(mode);
    const ChildRun r = run(mode, dir_);
    // A full store is not a failure, so the hook stays silent about it.
    EXPECT_EQ(r.err.find("could not be kept"), std::string::npos) << r.err;
    EXPECT_EQ(test_support::dir_entries(dir_).size(), 20u);
  }
}

// ---- Capturing the stack in this process ----------------------------------------------------------------

}  // namespace
}  // namespace qen::report::crash_hook

namespace qen::report::capture_test {
[[gnu::noinline]] std::vector<report::InputFrame> capture_here() {
  auto frames = crash_hook::capture_stack_frames();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return frames;
}
}  // namespace qen::report::capture_test

// A function of the hook's own module further down the stack is kept once another frame was kept.
namespace qen::report::crash_hook::testing_only {
// The namespace matters: it puts this function's name under the hook's own, so a filter that
// dropped such frames everywhere would lose it.
[[gnu::noinline]] std::vector<report::InputFrame> call_from_hook_module() {
  auto frames = capture_test::capture_here();
  asm volatile("" ::: "memory");
  return frames;
}
}  // namespace qen::report::crash_hook::testing_only

namespace qen::report::crash_hook {
namespace {

TEST(StackCapture, StartsAtTheCallerAndKeepsLaterFramesOfTheHooksModule) {
  const auto frames = testing_only::call_from_hook_module();
  ASSERT_GE(frames.size(), 2u);
  // The capture's own frames are left out at the top, so the first entry is the function that
  // asked for the stack.
  EXPECT_EQ(frames[0].function, "qen::report::capture_test::capture_here");
  EXPECT_TRUE(frames[0].line.has_value());
  EXPECT_EQ(frames[1].function, "qen::report::crash_hook::testing_only::call_from_hook_module");
  EXPECT_LE(frames.size(), report::kMaxFrames);
}

}  // namespace
}  // namespace qen::report::crash_hook
