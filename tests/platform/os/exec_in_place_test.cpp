// Executing in place: the new image starts in the same process without the old image's descriptors, so a
// lock the old image held (the single-instance lock) is free for it.

#include "platform/os/exec_in_place.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace qen::os {
namespace {

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(ExecInPlace, TheNewImageRunsInTheSameProcessWithoutTheOldLock) {
  test_support::TempDir dir;
  const std::string lock_file = (dir / "instance.lock").string();
  test_support::write_file(lock_file, "");
  const std::string sleep_program = std::filesystem::canonical("/bin/sleep").string();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened without O_CLOEXEC on purpose: the exec must not depend on every opener remembering it.
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(90);
    exec_in_place(sleep_program, {"30"});
    ::_exit(91);
  }
  ASSERT_TRUE(test_support::eventually([&] { return exe_of(child) == sleep_program; })) << exe_of(child);

  // The kernel switches the image before it closes the descriptors marked close-on-exec: wait for the
  // lock to come free (it never does when the descriptor survived the exec).
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test_support::eventually([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }))
      << "the old image's lock survived the exec";
  ::close(fd);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));  // the sleeping image, not an exit of the helper's own child code
}

TEST(ExecInPlace, AProgramThatCannotRunIsAnError) {
  test_support::TempDir dir;
  EXPECT_EQ(exec_in_place(dir / "missing", {}), std::errc::no_such_file_or_directory);
  // The process goes on; its descriptors are only marked, not closed.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mark_descriptors_close_on_exec(), std::error_code());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
}

}  // namespace
}  // namespace qen::os
