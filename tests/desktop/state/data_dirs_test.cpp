// The data roots and their directories on a fresh profile and on one that cannot hold them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/state/data_dirs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Every entry below `root`, relative, with a trailing "/" for directories.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so the list is sorted to match the expected ones,
  // which are written in sorted order.
  std::sort(out.begin(), out.end());
  return out;
}

// The result of stat is not checked, but the struct starts out zeroed: a path that does not exist
// gives mode 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits and drops the file type, so a directory of mode 0700 gives 0700 and
  // not 040700.
  return st.st_mode & 0777;
}

TEST(DataDirs, TheRootsFollowTheXdgFoldersAndFallBackToHome) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* cache_home;
    std::optional<std::string> roaming;
    std::optional<std::string> local;
  };
  // Each root is resolved separately. Without HOME, the row with only a cache folder still gets a
  // local root but no roaming one. A relative HOME counts as little as a relative XDG variable, so
  // the last row has neither.
  const std::vector<Case> cases = {
      {"/home/u", "/x/data", "/x/cache", "/x/data/report.dorla.viewer", "/x/cache/report.dorla.viewer"},
      {"/home/u", nullptr, nullptr, "/home/u/.local/share/report.dorla.viewer", "/home/u/.cache/report.dorla.viewer"},
      // A relative variable does not count.
      {"/home/u", "rel/data", "", "/home/u/.local/share/report.dorla.viewer", "/home/u/.cache/report.dorla.viewer"},
      {nullptr, nullptr, "/x/cache", std::nullopt, "/x/cache/report.dorla.viewer"},
      {"relative", nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new scope for each row, and all three variables are set in it, so neither the previous row
    // nor the environment of the test run decides a result.
    ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_CACHE_HOME", c.cache_home);
    const auto roaming = data_root(KnownFolder::Roaming, "report.dorla.viewer");
    const auto local = data_root(KnownFolder::Local, "report.dorla.viewer");
    EXPECT_EQ(roaming ? std::optional(roaming->string()) : std::nullopt, c.roaming) << (c.home ? c.home : "-");
    EXPECT_EQ(local ? std::optional(local->string()) : std::nullopt, c.local) << (c.home ? c.home : "-");
  }
}

TEST(DataDirs, AFreshProfileGetsTheEightDirectoriesWithMode0700AndNoFile) {
  TempDir home("qen-dirs");
  // Neither data nor cache exists yet, so the missing parents of both roots have to be made too.
  const auto dirs = create_data_dirs(home / "data" / "report.dorla.viewer", home / "cache" / "report.dorla.viewer");
  ASSERT_TRUE(dirs) << dirs.error().message();
  // Ten entries for eight directories: the other two are the parents data/ and cache/. The
  // taxonomies folder is still empty, as its contents are not made at this step.
  EXPECT_EQ(tree(home.path()), (std::vector<std::string>{
                                   "cache/", "cache/report.dorla.viewer/", "cache/report.dorla.viewer/jobs/",
                                   "cache/report.dorla.viewer/taxonomies/", "cache/report.dorla.viewer/viewer-cache/",
                                   "data/", "data/report.dorla.viewer/", "data/report.dorla.viewer/manifest/",
                                   "data/report.dorla.viewer/reports/", "data/report.dorla.viewer/updates/"}));
  // The two roots and their six subfolders. With the common umask of 022, a directory made with
  // default permissions would be 0755, so 0700 has to be asked for.
  for (const auto& d : {dirs->roaming, dirs->local, dirs->jobs_dir(), dirs->viewer_cache_dir(), dirs->taxonomies_dir(),
                        dirs->manifest_dir(), dirs->reports_dir(), dirs->updates_dir()})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  // Existing directories are fine, and their modes are left as they are.
  fs::permissions(dirs->jobs_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A second call on the same roots must succeed, as it does at each later start on a profile.
  EXPECT_TRUE(create_data_dirs(dirs->roaming, dirs->local));
  // 0750 is the owner's 0700 plus 0040 for group read and 0010 for group execute, set just above.
  // A return to 0700 would mean that the call resets existing folders.
  EXPECT_EQ(mode_of(dirs->jobs_dir()), 0750u);
}

TEST(DataDirs, ALocalRootThatCannotBeMadeStopsAfterTheRoamingRoot) {
  TempDir home("qen-dirs");
  // The local root's parent is a file.
  test_support::write_file(home / "cache", "not a directory");
  const auto dirs = create_data_dirs(home / "data" / "report.dorla.viewer", home / "cache" / "report.dorla.viewer");
  ASSERT_FALSE(dirs);
  // The roaming root stays behind after the failure but has no manifest, reports or updates
  // folder: both roots come before any subfolder.
  EXPECT_EQ(tree(home.path()), (std::vector<std::string>{"cache", "data/", "data/report.dorla.viewer/"}));
}

}  // namespace
}  // namespace qen::desktop
