// The temporary sibling with a fixed name, the form the viewer rewrite's ".qen-rewrite" file takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace qen::os {
namespace {

namespace fs = std::filesystem;
using test_support::dir_entries;
using test_support::read_file;
using test_support::write_file;

TEST(NamedSibling, TruncatesAStaleOneReplacesTheTargetAndNeverFollowsALink) {
  test_support::TempDir tmp("qen-os-named-sibling");
  const fs::path dir = tmp.path();
  const auto target = dir / "viewer.html";
  write_file(target, "old");
  // Longer than the "new" written below, so a sibling opened without truncation would leave a tail
  // of this text in the target.
  write_file(dir / "viewer.html.qen-rewrite", "stale content from an earlier run");
  auto sibling = TempSibling::create_named(target, ".qen-rewrite");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->path(), dir / "viewer.html.qen-rewrite");
  ASSERT_TRUE(sibling->write_all("new"));
  ASSERT_TRUE(sibling->commit());
  EXPECT_EQ(read_file(target), "new");
  // The rename used up the sibling's name, so only the target is left.
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"viewer.html"});

  // A link planted under the sibling's name is refused, and its target is not truncated.
  write_file(dir / "elsewhere", "keep");
  // The name is free for the link because the commit above moved the first sibling away.
  fs::create_symlink(dir / "elsewhere", dir / "viewer.html.qen-rewrite");
  auto refused = TempSibling::create_named(target, ".qen-rewrite");
  ASSERT_FALSE(refused);
  // This is ELOOP, the error open gives under O_NOFOLLOW when the last part of the path is a
  // symbolic link.
  EXPECT_EQ(refused.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
}

TEST(NamedSibling, ADiscardedOneIsGone) {
  test_support::TempDir tmp("qen-os-named-sibling");
  const fs::path target = tmp.path() / "a.css";
  {
    // Neither commit nor discard is called: leaving the scope alone has to remove the file.
    auto sibling = TempSibling::create_named(target, ".qen-rewrite");
    ASSERT_TRUE(sibling);
    ASSERT_TRUE(sibling->write_all("partial"));
  }
  EXPECT_TRUE(dir_entries(tmp.path()).empty());
}

}  // namespace
}  // namespace qen::os
