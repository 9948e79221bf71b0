#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/os/files.h"

namespace qen::os {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qen-os-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(Files, ReplacingWriteReplacesContentAndLeavesNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_replacing(target, "old"));
  ASSERT_TRUE(write_replacing(target, "new content"));
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(entries(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, FailedWriteKeepsTheOldContentAndRemovesTheTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_replacing(target, "old"));
  // A file-size limit makes the write fail part-way, even for root.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_replacing(target, "new content that is longer");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_too_large);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, RenameOntoADirectoryFailsAndRemovesTheTemporary) {
  const auto target = dir_ / "occupied";
  fs::create_directories(target / "child");
  auto r = write_replacing(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(), 1u);  // only the directory; the temporary is gone
}

TEST_F(Files, TemporarySiblingIsNamedWithPrefixAndSixCharacters) {
  auto tmp = TempSibling::create(dir_ / "x.json", ".tmp");
  ASSERT_TRUE(tmp);
  const auto name = tmp->path().filename().string();
  EXPECT_EQ(name.substr(0, 4), ".tmp");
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
  auto r = tmp->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Files, DataRootsAreCreatedPrivateUnderTheXdgDirectories) {
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  auto roots = resolve_data_roots("nl.example.viewer");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->roaming, dir_ / "data" / "nl.example.viewer");
  EXPECT_EQ(roots->local, dir_ / "cache" / "nl.example.viewer");
  for (const auto& p : {roots->roaming, roots->local}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(Files, FreeSpaceOfAnExistingVolumeAndErrorForAMissingPath) {
  auto free = free_space(dir_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(free_space(dir_ / "missing" / "deeper"));
}

}  // namespace
}  // namespace qen::os
