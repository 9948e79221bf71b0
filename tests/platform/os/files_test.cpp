/*
 * Checks the file layer against a real temporary directory: replacing a file through a temporary
 * sibling that is renamed over it, recognising and sweeping leftover temporaries, the data roots,
 * free space and the disk-full test. The fixture gives a test its own empty directory; the write
 * tests then compare the target's content and the number of entries, so a leftover temporary shows
 * as one entry too many. Where a test drives the sibling itself, the order of calls is create,
 * write, then commit or discard.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qen::os {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// GoogleTest builds a new fixture for each test, so no test sees another's files. dir_ is
// initialised from tmp_, so tmp_ has to stay declared before it.
class Files : public ::testing::Test {
 protected:
  std::size_t entries() const { return test_support::dir_entries(dir_).size(); }
  test_support::TempDir tmp_{"qen-os-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Files, ReplacingWriteReplacesContentAndLeavesNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_replacing(target, "old"));
  ASSERT_TRUE(write_replacing(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(entries(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 0777 drops the file type that st_mode also carries. 0600 means that only the owner
  // can read or write the replaced file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, FailedWriteKeepsTheOldContentAndRemovesTheTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_replacing(target, "old"));
  // A file-size limit makes the write fail part-way, even for root.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write fails with EFBIG instead, which is the file_too_large expected below.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved one can be put back without privileges. The new
  // content is 26 bytes long and cannot fit in 4.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after limit and signal handling are restored: a failing
  // ASSERT returns at once and would leave the limit on the tests that follow in this process.
  auto r = write_replacing(target, "new content that is longer");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, RenameOntoADirectoryFailsAndRemovesTheTemporary) {
  const auto target = dir_ / "occupied";
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary has already been written.
  fs::create_directories(target / "child");
  auto r = write_replacing(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(), 1u);  // only the directory; the temporary is gone
}

TEST_F(Files, CommitSyncsTheDirectoryAfterTheRenameAndReportsAFailedSync) {
  const auto target = dir_ / "state.json";
  std::vector<std::string> steps;
  ReplaceOps ops;  // empty members: the real calls
  // Notes the step and then does the real rename, so the test sees both the order of the steps and
  // their effect on disk.
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    steps.push_back("rename");
    return ReplaceOps::real().rename(from, to);
  };
  ops.sync_directory = [&](const fs::path& d) {
    steps.push_back("sync " + d.string());
    // The rename is already done when this error is returned. A failed commit therefore does not
    // mean that the old content is still there: below, the target reads "new" although commit
    // reported an error.
    return EIO;
  };
  auto tmp = TempSibling::create(target, ".tmp");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->write_all("new", ops));
  auto r = tmp->commit(ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::io_error);
  // The order matters because a rename is only sure to survive a crash once the directory holding
  // the name has been synced.
  EXPECT_EQ(steps, (std::vector<std::string>{"rename", "sync " + dir_.string()}));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, TemporarySiblingIsNamedWithPrefixAndSixCharacters) {
  auto tmp = TempSibling::create(dir_ / "x.json", ".tmp");
  ASSERT_TRUE(tmp);
  const auto name = tmp->path().filename().string();
  EXPECT_EQ(name.substr(0, 4), ".tmp");
  // Four characters of ".tmp" and six more make 10.
  EXPECT_EQ(name.size(), 10u);
  EXPECT_EQ(tmp->path().parent_path(), dir_);
}

TEST_F(Files, DiscardedTemporaryIsGoneAndCannotBeCommitted) {
  const auto target = dir_ / "download.zip";
  auto tmp = TempSibling::create(target, ".qen-download-");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->write_all("partial"));
  tmp->discard();
  EXPECT_EQ(entries(), 0u);
  // After discard there is nothing left to rename, so commit has to fail and must not create the
  // target.
  auto r = tmp->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(target));
}

TEST(OwnTemporaryNames, OnlyThePrefixesAndSixLettersOrDigits) {
  struct Case {
    const char* name;
    bool own;
  };
  // A name passes when a known prefix is followed by exactly six ASCII letters or digits.
  // ".tmpAb3dE9" has six, ".tmpAb3dE" five and ".tmpAb3dE90" seven. The prefix must stand at the
  // start and match in case, and the fixed name ".qen-rewrite" does not count.
  const std::vector<Case> cases = {
      {".tmpAb3dE9", true},
      {".qen-download-x1Y2z3", true},
      {".tmp123456", true},
      {".tmpAb3dE", false},
      {".tmpAb3dE90", false},
      {".tmpAb-dE9", false},
      {".tmpÃ©"
       "bcde",
       false},
      {"tmpAb3dE9x", false},
      {".TMPAb3dE9", false},
      {"settings.json", false},
      {".tmp", false},
      {".staging-ab", false},
      {".qen-download-x1Y2z", false},
      {".qen-rewrite", false},
      {"a.css.qen-rewrite", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_temporary_name(c.name), c.own) << c.name;
  // What the program makes passes.
  test_support::TempDir dir;
  // Ties the check to the code that makes the names: a change to the suffix in only one of them
  // fails here.
  auto sibling = TempSibling::create(dir / "state.json", kReplaceTempPrefix);
  ASSERT_TRUE(sibling);
  EXPECT_TRUE(is_own_temporary_name(sibling->path().filename().native()));
}

TEST_F(Files, TheSweepRemovesOnlyOldTemporariesOfTheProgramAndFollowsNoLink) {
  // Five minutes is beyond the default age limit of the sweep; a file written just now is within
  // it.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // The time is set last, since writing the file sets it to now.
  auto put = [&](const fs::path& rel, bool is_old) {
    fs::create_directories((dir_ / rel).parent_path());
    test_support::write_file(dir_ / rel, "x");
    if (is_old) fs::last_write_time(dir_ / rel, old);
  };
  put("settings.json", true);
  put(".tmpAAAAAA", true);           // left by a killed write: goes
  put(".tmpBBBBBB", false);          // a write that may still be under way: stays
  put("manifest/.tmpCCCCCC", true);  // deeper down: goes
  put("reports/deep/er/.qen-download-DDDDDD", true);
  put("reports/.tmpEEEEEEE", true);  // seven characters: not a name the program makes
  put("notes.tmpFFFFFF", true);
  fs::create_directories(dir_ / ".tmpGGGGGG");  // a directory with such a name is not touched
  fs::last_write_time(dir_ / ".tmpGGGGGG", old);
  // A link named like a temporary stays, and so does what a link to a directory leads to.
  test_support::TempDir outside;
  test_support::write_file(outside / ".tmpHHHHHH", "x");
  fs::last_write_time(outside / ".tmpHHHHHH", old);
  fs::create_symlink(outside / ".tmpHHHHHH", dir_ / ".tmpIIIIII");
  fs::create_directory_symlink(outside.path(), dir_ / "linked");

  auto sweep = sweep_temporaries(dir_);
  ASSERT_TRUE(sweep) << sweep.error().message();
  EXPECT_EQ(sweep->removed, 3u);
  EXPECT_TRUE(sweep->failures.empty());
  for (const char* gone : {".tmpAAAAAA", "manifest/.tmpCCCCCC", "reports/deep/er/.qen-download-DDDDDD"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  for (const char* kept :
       {"settings.json", ".tmpBBBBBB", "reports/.tmpEEEEEEE", "notes.tmpFFFFFF", ".tmpGGGGGG"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".tmpIIIIII"));
  EXPECT_TRUE(fs::exists(outside / ".tmpHHHHHH"));

  // With no age limit the young one goes too; a missing root is an empty sweep.
  EXPECT_EQ(sweep_temporaries(dir_, std::chrono::seconds(-1))->removed, 1u);
  EXPECT_EQ(sweep_temporaries(dir_ / "missing")->removed, 0u);
}

TEST_F(Files, DataRootsAreCreatedPrivateUnderTheXdgDirectories) {
  // Both variables point into the test directory, so the roots are not created in the home of
  // whoever runs the tests.
  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir_ / "data").string());
  env.set("XDG_CACHE_HOME", (dir_ / "cache").string());
  auto roots = resolve_data_roots("nl.example.viewer");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roaming, dir_ / "data" / "nl.example.viewer");
  EXPECT_EQ(roots->local, dir_ / "cache" / "nl.example.viewer");
  for (const auto& p : {roots->roaming, roots->local}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Neither "data" nor "cache" existed before the call, so the mode comes from how the roots
    // were created.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(Files, FreeSpaceOfAnExistingVolumeAndErrorForAMissingPath) {
  auto free = free_space(dir_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // Even the parent is missing here. The answer has to be an error, not the free space of the
  // nearest directory that exists.
  EXPECT_FALSE(free_space(dir_ / "missing" / "deeper"));
}

TEST(DiskFull, StorageFullAndQuotaExceededInEveryCategoryThatMapsToThem) {
  struct Case {
    std::error_code error;
    bool disk_full;
  };
  // A category of its own whose codes stand for a full volume.
  class FullCategory : public std::error_category {
   public:
    const char* name() const noexcept override { return "full"; }
    std::string message(int) const override { return "full"; }
    // Comparing an error_code with an errc goes through this mapping, so code 1 of this category
    // counts as a full volume although its number is not ENOSPC.
    std::error_condition default_error_condition(int) const noexcept override {
      return std::errc::no_space_on_device;
    }
  };
  // An error_code holds only a pointer to its category, and categories are compared by address, so
  // there is one object that outlives the codes.
  static const FullCategory full;
  const Case cases[] = {
      {std::error_code(ENOSPC, std::generic_category()), true},
      {std::error_code(EDQUOT, std::generic_category()), true},
      {std::error_code(ENOSPC, std::system_category()), true},
      {std::error_code(EDQUOT, std::system_category()), true},
      {std::make_error_code(std::errc::no_space_on_device), true},
      {std::error_code(1, full), true},
      {std::error_code(EACCES, std::generic_category()), false},
      {std::error_code(EIO, std::generic_category()), false},
      {std::make_error_code(std::errc::file_too_large), false},
      {std::error_code(), false},
  };
  // file_too_large concerns the size of one file and not the space on the volume, so it must give
  // false, as must the empty code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.category().name() + std::string(" ") + c.error.message());
    EXPECT_EQ(is_disk_full_error(c.error), c.disk_full);
  }
}

}  // namespace
}  // namespace qen::os
