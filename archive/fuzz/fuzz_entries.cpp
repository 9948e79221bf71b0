#include "archive/fuzz/fuzz_entries.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "archive/entry_name.h"
#include "archive/inspect.h"
#include "archive/normalize.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::archive::fuzz {

namespace fs = std::filesystem;

namespace {

// Small limits keep every run quick; the rules are the same.
constexpr ArchiveLimits kLimits{.max_entries = 1000, .max_total_bytes = 8 << 20, .max_ratio = 100};

bool broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  return false;
}

// A private directory for the run's files, removed at exit (under $TMPDIR: /dev/shm makes runs quicker).
const fs::path& work_dir() {
  static test_support::TempDir dir;
  return dir.path();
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
  test_support::write_file(input, std::string(bytes));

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
  // The copy is deflated, so data that was stored may now stand at more than the ratio to its compressed
  // size: the ratio is no invariant of a copy, everything else is.
  auto again = inspect_archive({.max_entries = kLimits.max_entries,
                                .max_total_bytes = kLimits.max_total_bytes,
                                .max_ratio = std::numeric_limits<std::uint64_t>::max()},
                               package);
  if (!again) return broken("a package did not inspect clean");
  if (again->size() != entries->size()) return broken("a package lists other entries");
  for (std::size_t i = 0; i < entries->size(); ++i)
    if ((*again)[i].name != (*entries)[i].name || (*again)[i].size != (*entries)[i].size)
      return broken("a package lists other entries");

  const fs::path second = dir / "second.zip";
  if (!normalize_archive(package, *again, second)) return broken("a package did not normalise");
  if (test_support::read_file(package) != test_support::read_file(second))
    return broken("normalising a package changed it");
  return true;
}

}  // namespace qen::archive::fuzz
