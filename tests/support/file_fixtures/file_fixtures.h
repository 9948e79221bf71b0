#pragma once
// File fixtures for the tests of the archive and job-input code: small volumes that fill up, and test
// archives. Temporary directories and the file helpers are tests/support/temp_dir.h's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qen::test_support {

// A tmpfs of `bytes` mounted on a fresh temporary directory for the life of the object, so that writes
// meet a real full volume. Mounting needs CAP_SYS_ADMIN: `mounted()` is false (with the reason in
// `why_not()`) where it is not allowed.
class SmallVolume {
 public:
  explicit SmallVolume(std::uint64_t bytes);
  // Mounted on the existing directory `at` instead (which then cannot be removed while mounted).
  SmallVolume(std::uint64_t bytes, std::filesystem::path at);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return at_; }
  void unmount();

 private:
  TempDir dir_;
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

// Runs build_archives.py (python3), which writes `dir`/<case>.zip for each case (every case it knows when
// `cases` is empty). Returns the script's error output on failure, nothing on success.
std::string build_archives(const std::filesystem::path& dir, const std::vector<std::string>& cases = {});

// The path of the test archive <case>.zip, built on first use into a directory that lives as long as the
// process. Throws with the script's error output when it cannot be built.
std::filesystem::path test_archive(const std::string& name);

// Runs `python3 -c <script> <args...>`; gives its exit status and its standard output and error together.
struct PythonRun {
  int status = -1;
  std::string output;
};
PythonRun run_python(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace qen::test_support
