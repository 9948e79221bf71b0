#include "archive/fuzz/fuzz_entries.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "archive/entry_name.h"
#include "archive/inspect.h"
#include "archive/normalize.h"

namespace qen::archive::fuzz {

namespace fs = std::filesystem;

namespace {

// Small limits keep every run quick; the rules are the same.
constexpr ArchiveLimits kLimits{.max_entries = 1000, .max_total_bytes = 8 << 20, .max_ratio = 100};

bool broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  return false;
}

// A private directory for the run's files, removed at exit.
class WorkDir {
 public:
  WorkDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "qen-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& work_dir() {
  static WorkDir dir;
  return dir.path();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void clear(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

bool inspect_archive_bytes(std::string_view bytes) {
  const fs::path& dir = work_dir();
  clear(dir);
  const fs::path input = dir / "input";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto entries = inspect_archive(kLimits, input);
  if (!entries) {
    if (entries.error().kind() != InputError::Kind::Invalid) return broken("an input file gave an I/O error");
    return true;
  }

  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    if (i > 0 && e.index <= (*entries)[i - 1].index) return broken("entries out of the reader's order");
    if (check_entry_name(e.name)) return broken("an unsafe name was listed");
    if (e.name.ends_with('/')) return broken("a directory was listed");
    if (!seen.insert(comparison_name(e.name)).second) return broken("two listed names compare equal");
    total += e.size;
  }
  if (total > kLimits.max_total_bytes || total > kLimits.max_ratio * bytes.size())
    return broken("the listed sizes pass the budget");

  const fs::path package = dir / "package.zip";
  if (auto done = normalize_archive(input, *entries, package); !done)
    return broken("an inspected archive did not normalise");
  auto again = inspect_archive(ArchiveLimits{}, package);
  if (!again) return broken("a package did not inspect clean");
  if (again->size() != entries->size()) return broken("a package lists other entries");
  for (std::size_t i = 0; i < entries->size(); ++i)
    if ((*again)[i].name != (*entries)[i].name || (*again)[i].size != (*entries)[i].size)
      return broken("a package lists other entries");

  const fs::path second = dir / "second.zip";
  if (!normalize_archive(package, *again, second)) return broken("a package did not normalise");
  if (slurp(package) != slurp(second)) return broken("normalising a package changed it");
  return true;
}

}  // namespace qen::archive::fuzz
