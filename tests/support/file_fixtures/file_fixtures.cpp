/*
 * Builds test fixtures from the operating system: a size-limited tmpfs, and Python scripts run
 * through the shell. Each word that varies in a command passes through `quoted`, and output goes
 * to a log file that is read back after the command ends. `test_archive` builds on
 * `build_archives` and keeps its results for the whole process.
 */
#include "tests/support/file_fixtures/file_fixtures.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <stdexcept>

namespace qen::test_support {

namespace fs = std::filesystem;

namespace {
// Makes `s` one literal shell word. A single quote can't be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: `it's` becomes `'it'\''s'`.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
}  // namespace

SmallVolume::SmallVolume(std::uint64_t bytes) : SmallVolume(bytes, fs::path{}) {}

SmallVolume::SmallVolume(std::uint64_t bytes, fs::path at) : at_(at.empty() ? dir_.path() : std::move(at)) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
  }
}

void SmallVolume::unmount() {
  // MNT_DETACH takes the volume out of the tree even while files on it are open. The destructor
  // body does this before `dir_` is destroyed.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

SmallVolume::~SmallVolume() { unmount(); }

std::string build_archives(const fs::path& dir, const std::vector<std::string>& cases) {
  const fs::path log = dir / ".build_archives.log";
  std::string cmd = "python3 " + quoted(QEN_BUILD_ARCHIVES_SCRIPT) + " " + quoted(dir.string());
  for (const auto& c : cases) cmd += " " + quoted(c);
  cmd += " 2>" + quoted(log.string());
  const int rc = std::system(cmd.c_str());
  std::string errors = read_file(log);
  std::error_code ec;
  fs::remove(log, ec);
  if (rc == 0) return {};
  return errors.empty() ? "build_archives.py failed" : errors;
}

fs::path test_archive(const std::string& name) {
  static TempDir dir;
  const fs::path path = dir / (name + ".zip");
  if (!fs::exists(path)) {
    if (auto errors = build_archives(dir.path(), {name}); !errors.empty())
      throw std::runtime_error("could not build the test archive " + name + ": " + errors);
  }
  return path;
}

PythonRun run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  const fs::path log = dir / "output";
  std::string cmd = "python3 -c " + quoted(script);
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted(log.string()) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // A script ended by a signal has no exit status and gives -1.
  return PythonRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(log)};
}

}  // namespace qen::test_support
