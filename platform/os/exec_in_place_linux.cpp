/*
 * Swaps the running image with execve once the inherited descriptors are marked. The argument
 * strings are copied into local storage first, the descriptors are marked next and execve comes
 * last, so a failure at either step returns to a process that still runs. Errors are reported as
 * errno values in the generic category.
 */
#include "platform/os/exec_in_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace qen::os {

std::error_code mark_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return {};
  // Kernels before 5.11: one descriptor at a time.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::error_code(errno, std::generic_category());
  const int own = ::dirfd(dir);
  std::error_code first;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // The "." and ".." entries fail the number test because strtol stops at the dot; the listing's
    // own descriptor is left to closedir below.
    if (*end != '\0' || entry->d_name[0] == '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) {
      if (!first && errno != EBADF) first = std::error_code(errno, std::generic_category());
    }
  }
  ::closedir(dir);
  return first;
}

std::error_code exec_in_place(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not grow after this loop: a reallocation would
  // leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (auto marked = mark_descriptors_close_on_exec()) return marked;
  ::execve(program.c_str(), argv.data(), environ);
  return std::error_code(errno, std::generic_category());
}

}  // namespace qen::os
