// Files from the operating system waiting for the page, and the registry of open viewers with the open
// entries it holds.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/state/os_opens.h"
#include "desktop/state/viewer_registry.h"

namespace qen::desktop {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(OsOpensQueue, FilesWaitUntilThePageIsReadyAndAgainWhileItReloads) {
  OsOpens opens;
  EXPECT_EQ(queue_os_opens(opens, {"/a.xbri"}), Paths{});
  EXPECT_EQ(queue_os_opens(opens, {"/b.zip", "/a.xbri"}), Paths{});
  EXPECT_EQ(mark_ui_ready(opens), (Paths{"/a.xbri", "/b.zip", "/a.xbri"}));
  EXPECT_TRUE(opens.pending.empty());
  // Ready: passed on at once; a second ready takes nothing.
  EXPECT_EQ(queue_os_opens(opens, {"/c.html"}), Paths{"/c.html"});
  EXPECT_EQ(mark_ui_ready(opens), Paths{});
  // A new load of the page: files wait again, in arrival order, for its own ready.
  mark_ui_not_ready(opens);
  EXPECT_EQ(queue_os_opens(opens, {"/d.htm"}), Paths{});
  EXPECT_EQ(queue_os_opens(opens, {"/e.xhtml"}), Paths{});
  mark_ui_not_ready(opens);
  EXPECT_EQ(mark_ui_ready(opens), (Paths{"/d.htm", "/e.xhtml"}));
}

TEST(OsOpensQueue, NoFileIsLostOrOpenedTwiceAcrossTheReadyMark) {
  for (int round = 0; round < 50; ++round) {
    OsOpens opens;
    Paths opened;
    std::mutex opened_mutex;
    std::thread arrivals([&] {
      for (int i = 0; i < 200; ++i) {
        auto now = queue_os_opens(opens, {"/f" + std::to_string(i)});
        std::lock_guard lock(opened_mutex);
        opened.insert(opened.end(), now.begin(), now.end());
      }
    });
    auto taken = mark_ui_ready(opens);
    arrivals.join();
    std::lock_guard lock(opened_mutex);
    opened.insert(opened.end(), taken.begin(), taken.end());
    std::sort(opened.begin(), opened.end());
    ASSERT_EQ(opened.size(), 200u);
    EXPECT_EQ(std::unique(opened.begin(), opened.end()), opened.end());
  }
}

std::uint64_t open_count(viewer_cache::OpenEntries& open, std::string_view entry) {
  return viewer_cache::lock_open_entries(open).count(entry);
}

void retain(viewer_cache::OpenEntries& open, const std::string& entry) {
  auto lock = viewer_cache::lock_open_entries(open);
  viewer_cache::retain_open_entry(lock, entry);
}

TEST(ViewerRegistryOps, OneViewerPerEntryAndRemovalReleasesItsEntry) {
  ViewerRegistry registry;
  viewer_cache::OpenEntries open;
  retain(open, "entry-a");
  const ViewerId a = register_viewer(registry, {"entry-a", "/cache/entry-a/viewer"}, open);
  EXPECT_EQ(open_count(open, "entry-a"), 1u);
  EXPECT_EQ(a.version(), boost::uuids::uuid::version_random_number_based);
  // The same entry again: the first id, and the count retained for the second is given back.
  retain(open, "entry-a");
  EXPECT_EQ(register_viewer(registry, {"entry-a", "/cache/entry-a/viewer"}, open), a);
  EXPECT_EQ(open_count(open, "entry-a"), 1u);
  retain(open, "entry-b");
  const ViewerId b = register_viewer(registry, {"entry-b", "/cache/entry-b/viewer"}, open);
  EXPECT_NE(a, b);
  EXPECT_EQ(viewer_registry_lookup(registry, b), (RegisteredViewer{"entry-b", "/cache/entry-b/viewer"}));

  EXPECT_TRUE(viewer_registry_remove(registry, a, open));
  EXPECT_EQ(open_count(open, "entry-a"), 0u);
  EXPECT_FALSE(viewer_registry_remove(registry, a, open));
  EXPECT_FALSE(viewer_registry_lookup(registry, a));
  EXPECT_EQ(open_count(open, "entry-b"), 1u);
}

TEST(ViewerRegistryOps, ViewerIdsHaveOneTextForm) {
  const auto id = parse_viewer_id("0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b");
  ASSERT_TRUE(id);
  EXPECT_EQ(viewer_id_text(*id), "0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b");
  for (const char* bad : {"0F8E1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B", "{0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b}",
                          "0f8e1b2c3d4e4f508a6b7c8d9e0f1a2b", "urn:uuid:0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                          "0f8e1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2", "0f8e1b2c-3d4e-4f50-8a6b_7c8d9e0f1a2b", ""})
    EXPECT_FALSE(parse_viewer_id(bad)) << bad;
}

}  // namespace
}  // namespace qen::desktop
