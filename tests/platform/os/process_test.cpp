/*
 * Starts real programs, such as small shell scripts, and checks how the process layer sets them
 * up, reports their end and gets rid of them. The fixture runs each coroutine to its end on its
 * own runtime, so a test reads as a plain sequence: spawn, take the pipes, read the output, wait,
 * stop. Waiting leaves the child unreaped, while stop kills its group and reaps it. The last tests
 * cover children that are dropped, whose caller's thread ends, or whose whole application ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/process.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qen::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

// Reads a descriptor to its end on the calling (test) thread.
std::string read_all(UniqueFd fd) {
  // The descriptor is taken by value and so closed on return. The end of a pipe comes only when
  // every write end is closed, so a grandchild that still holds the stream keeps this loop
  // waiting.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt read before any data has come, which is not the end of the stream.
    // Any other error ends the reading with what was collected so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. The end of the
// stream or an error ends the line too.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

using test_support::eventually;
using test_support::process_absent;
using test_support::process_gone;

class Process : public ::testing::Test {
 protected:
  // The program is always /bin/sh, so the arguments start at "-c". A failed spawn throws, which
  // GoogleTest reports as a failure of the test, so callers need no check of their own.
  ChildProcess spawn(std::vector<std::string> args, EnvironmentList env = {}) {
    ProcessSpec spec{"/bin/sh", std::move(args), std::move(env), dir_};
    auto r = rt_.block_on(spawn_process(std::move(spec)));
    if (!r) throw std::runtime_error("spawn failed: " + r.error().message());
    return std::move(*r);
  }
  ExitStatus wait(ChildProcess& c) { return rt_.block_on(c.wait_exit()); }
  void stop(ChildProcess& c) { rt_.block_on(c.stop()); }

  Runtime rt_{2};
  test_support::TempDir tmp_{"qen-process-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Process, ChildSeesExactlyTheGivenEnvironmentArgumentsAndDirectory) {
  test_support::ScopedEnv leak("QEN_PROCESS_TEST_LEAK", "visible");
  // After "sh -c script" the next word becomes $0 and the one after it $1, so the output starts
  // with "first arg|second|". The blank inside "first arg" shows that arguments are not split
  // again.
  auto child = spawn({"-c", "printf '%s|' \"$0\" \"$1\"; pwd; /usr/bin/env", "first arg", "second"},
                     {{"B_VAR", "two"}, {"A_VAR", "one = with spaces"}, {"EMPTY", ""}});
  auto out = read_all(child.take_stdout());
  EXPECT_EQ(wait(child), (ExitStatus{0, 0}));
  stop(child);
  // sh adds PWD to what it exports; nothing else may appear, in particular nothing of ours.
  std::string expected = "first arg|second|" + fs::canonical(dir_).string() + "\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  std::string env = out.substr(expected.size());
  EXPECT_NE(env.find("B_VAR=two\n"), std::string::npos);
  EXPECT_NE(env.find("A_VAR=one = with spaces\n"), std::string::npos);
  EXPECT_NE(env.find("EMPTY=\n"), std::string::npos);
  EXPECT_EQ(env.find("QEN_PROCESS_TEST_LEAK"), std::string::npos);
  EXPECT_EQ(env.find("PATH="), std::string::npos);
}

TEST_F(Process, EnvironmentIsPassedInOrderWithNothingAdded) {
  // Run without a shell, env prints just what it was given, so the output can be compared as a
  // whole: the order Z, A, M is kept and no PWD appears.
  ProcessSpec spec{"/usr/bin/env", {}, {{"Z", "1"}, {"A", "2"}, {"M", "3"}}, dir_};
  auto r = rt_.block_on(spawn_process(std::move(spec)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_all(r->take_stdout()), "Z=1\nA=2\nM=3\n");
  stop(*r);
}

TEST_F(Process, InheritedDescriptorsAreClosedInTheChild) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, so only the spawn code can keep it from the child.
  // The fixed number lets the script ask for it.
  const int high = ::dup2(leaked, 57);
  ASSERT_EQ(high, 57);
  auto child = spawn({"-c", "for f in 0 1 2 57; do if [ -e /proc/self/fd/$f ]; then echo $f; fi; done"});
  auto out = read_all(child.take_stdout());
  stop(child);
  ::close(leaked);
  ::close(high);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST_F(Process, ChildLeadsItsOwnProcessGroup) {
  // Field 5 of the stat file is the process group. "self" is whichever program opens the file: cut
  // in the first command, cat in the second.
  auto child = spawn({"-c", "cut -d' ' -f5 /proc/self/stat; cat /proc/self/stat | cut -d' ' -f5"});
  auto out = read_all(child.take_stdout());
  const auto pid = child.pid();
  stop(child);
  // Both the shell's own children report the shell's group, which is the shell's pid.
  EXPECT_EQ(out, std::to_string(pid) + "\n" + std::to_string(pid) + "\n");
}

TEST_F(Process, StandardStreamsArePipes) {
  auto child = spawn({"-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2"});
  auto in = child.take_stdin();
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  // Reading one stream to its end before the other works here because the line on stderr is short
  // and fits in the pipe's buffer, so the child does not block on it.
  EXPECT_EQ(read_all(child.take_stdout()), "out:hello\n");
  EXPECT_EQ(read_all(child.take_stderr()), "err:hello\n");
  EXPECT_EQ(wait(child), (ExitStatus{0, 0}));
  stop(child);
}

TEST_F(Process, ExitStatusReportsCodeOrSignal) {
  auto exits = spawn({"-c", "exit 7"});
  EXPECT_EQ(wait(exits), (ExitStatus{7, 0}));
  // Waiting does not reap: waiting again gives the same status.
  EXPECT_EQ(wait(exits), (ExitStatus{7, 0}));
  stop(exits);
  EXPECT_TRUE(exits.reaped());
  // The child is reaped by now and the kernel no longer has its status, so this answer has to come
  // from what the object kept.
  EXPECT_EQ(wait(exits), (ExitStatus{7, 0}));

  // $$ is the shell's own pid, so the shell dies of the signal. The exit code is then -1 and the
  // second field holds the signal.
  auto killed = spawn({"-c", "kill -TERM $$"});
  EXPECT_EQ(wait(killed), (ExitStatus{-1, SIGTERM}));
  stop(killed);
}

TEST_F(Process, ChildStartsWithDefaultSignalHandling) {
  // We ignore SIGPIPE; the child must not inherit that (a shell cannot undo an ignored signal).
  ignore_sigpipe();
  auto child = spawn({"-c", "kill -PIPE $$; echo survived"});
  EXPECT_EQ(read_all(child.take_stdout()), "");
  EXPECT_EQ(wait(child), (ExitStatus{-1, SIGPIPE}));
  stop(child);
}

struct SpawnFailure {
  const char* name;
  ProcessSpec spec;
  std::errc expected;
};

TEST_F(Process, SpawnFailuresAreErrorsAndLeaveNoChild) {
  // The last four cannot be passed on faithfully, as exec takes NUL-terminated NAME=value strings.
  // The value "x\0y" would arrive as "x", and the name "A=B" with the value "x" would be read as A
  // with the value "B=x". The explicit lengths keep the NUL in the strings.
  const std::vector<SpawnFailure> cases = {
      {"missing program",
       {"/nonexistent/qen-no-such-program", {}, {}, dir_},
       std::errc::no_such_file_or_directory},
      {"missing directory",
       {"/bin/sh", {"-c", "true"}, {}, dir_ / "absent"},
       std::errc::no_such_file_or_directory},
      {"program is a directory", {"/tmp", {}, {}, dir_}, std::errc::permission_denied},
      {"name with =", {"/bin/sh", {}, {{"A=B", "x"}}, dir_}, std::errc::invalid_argument},
      {"empty name", {"/bin/sh", {}, {{"", "x"}}, dir_}, std::errc::invalid_argument},
      {"NUL in value", {"/bin/sh", {}, {{"A", std::string("x\0y", 3)}}, dir_}, std::errc::invalid_argument},
      {"NUL in argument", {"/bin/sh", {std::string("-c\0", 3)}, {}, dir_}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto r = rt_.block_on(spawn_process(c.spec));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), std::make_error_code(c.expected)) << c.name;
  }
  // No child of ours is left unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD says that there is no child at all, neither running nor waiting to be reaped; with a
  // running child waitpid would have returned 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Process, StopKillsTheWholeGroupGrandchildrenIncluded) {
  // $! is the pid of the background sleep. It is a child of the shell and not of ours, so only a
  // signal to the whole group reaches it.
  auto child = spawn({"-c", "sleep 1000 & echo $!; wait"});
  auto out = child.take_stdout();
  // Reading to the end would hang here, since the sleep holds the same stdout open for 1000
  // seconds.
  const pid_t grandchild = std::stoi(read_line(out.get()));
  const pid_t pid = child.pid();
  ASSERT_FALSE(process_gone(grandchild));
  stop(child);
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(process_absent(pid));  // reaped, not a zombie
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    // Stop is not called on purpose: the end of the scope alone has to get the child killed and
    // reaped.
    auto child = spawn({"-c", "sleep 1000"});
    pid = child.pid();
  }
  EXPECT_TRUE(eventually([&] { return process_absent(pid); }));
}

TEST_F(Process, CancelledWaitLeavesTheChildToStop) {
  auto child = spawn({"-c", "sleep 1000"});
  runtime::CancellationToken token;
  // The thread cancels through its own copy of the token and the race still sees it, as copies
  // share one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto r = rt_.block_on(runtime::race_cancel(token, child.wait_exit()));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  const pid_t pid = child.pid();
  stop(child);
  EXPECT_TRUE(process_absent(pid));
}

TEST_F(Process, ExitAfterTheWaitStartedIsSeen) {
  // The child exits only when told, long after the wait has started.
  auto child = spawn({"-c", "read x; exit 3"});
  auto in = child.take_stdin();
  // Closing our end gives the shell's read an end of file, after which the script goes on to "exit
  // 3".
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    in.reset();
  });
  EXPECT_EQ(wait(child), (ExitStatus{3, 0}));
  closer.join();
  stop(child);
}

TEST_F(Process, ManyShortChildrenAreAllSeenToExit) {
  // Exits racing the start of the wait must never be lost.
  for (int i = 0; i < 50; ++i) {
    // The codes run from 0 to 4 and start again, so neighbouring children differ: child 7 must
    // give 2 and child 8 must give 3.
    auto child = spawn({"-c", "exit " + std::to_string(i % 5)});
    EXPECT_EQ(wait(child).exit_code, i % 5);
    stop(child);
  }
}

TEST_F(Process, WritingToAChildThatClosedItsInputFailsWithoutKillingUs) {
  auto child = spawn({"-c", "exec 0<&-; sleep 1000"});
  auto in = child.take_stdin();
  ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  // The child closes its end; the write then fails with EPIPE instead of raising SIGPIPE.
  ssize_t n = 0;
  // Until the child has closed its end, a write succeeds and the byte stays in the pipe's buffer,
  // so the write is repeated until it fails.
  ASSERT_TRUE(eventually([&] {
    n = ::write(in.get(), "x", 1);
    return n < 0;
  }));
  EXPECT_EQ(errno, EPIPE);
  stop(child);
}

TEST_F(Process, ChildOutlivesTheThreadThatAskedForIt) {
  // The fork happens on the layer's own thread, so the death signal is not tied to the caller's thread.
  std::optional<ChildProcess> child;
  // On Linux the parent-death signal is sent when the thread that forked ends, not when the whole
  // process does. This thread ends before the check, so a child forked on it would die.
  std::thread caller([&] {
    auto r = rt_.block_on(spawn_process(ProcessSpec{"/bin/sh", {"-c", "sleep 1000"}, {}, dir_}));
    if (r) child.emplace(std::move(*r));
  });
  caller.join();
  ASSERT_TRUE(child.has_value());
  // Short-lived helper threads of our own come and go as well.
  for (int i = 0; i < 4; ++i) std::thread([] {}).join();
  // Running into the time limit is the good outcome: after 100 ms the child has still not exited.
  auto r = rt_.block_on(runtime::with_timeout(100ms, child->wait_exit()));
  EXPECT_FALSE(r.has_value()) << "the child died with a thread";
  stop(*child);
}

TEST_F(Process, ChildDiesWithTheApplication) {
  // The threadsafe style starts the test program again for the body instead of continuing in a
  // fork of a process that has runtime threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test body runs in a fresh process: it learns the file to write from the environment.
  if (!std::getenv("QEN_DEATH_PID_FILE")) ::setenv("QEN_DEATH_PID_FILE", (dir_ / "child.pid").c_str(), 1);
  const fs::path pid_file = std::getenv("QEN_DEATH_PID_FILE");
  // _Exit runs no destructors, so nothing in the body kills the child and only the death of its
  // parent can end it. For the same reason the body removes its own directory by hand.
  EXPECT_EXIT(
      {
        Runtime rt(1);
        auto r = rt.block_on(spawn_process(ProcessSpec{"/bin/sh", {"-c", "sleep 1000"}, {}, dir_}));
        if (!r) std::_Exit(2);
        std::ofstream(pid_file) << r->pid();
        fs::remove_all(dir_);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ::unsetenv("QEN_DEATH_PID_FILE");
  // The pid is 0 when the file is missing or empty, and the test stops here instead of polling for
  // a process 0.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

}  // namespace
}  // namespace qen::os
