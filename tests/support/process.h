#pragma once
// What /proc says about a process. (`kill(pid, 0)` succeeds on zombies, so it cannot tell.)

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qen::test_support {

// Gone: no /proc entry, or a zombie that no longer runs (an orphan waits for init to reap it).
inline bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Absent: reaped, not even a zombie any more.
inline bool process_absent(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace qen::test_support
