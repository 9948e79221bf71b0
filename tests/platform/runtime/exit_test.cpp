#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

TEST(ProcessExit, DoesNotWaitForBlockingWorkNobodyAwaits) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(QEN_EXIT_WITH_PENDING_WORK), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, QEN_EXIT_WITH_PENDING_WORK, nullptr, nullptr, argv, environ), 0);
  // The work sleeps for ten minutes; a process that joined it at exit would still be running long after
  // this generous bound.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the process did not end while blocking work was pending";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
