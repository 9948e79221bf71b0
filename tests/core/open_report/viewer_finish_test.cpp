// The last step of a job: a generated viewer branded, stored, counted as open and recorded in the recent
// list; a cached viewer reopened or found gone; the open count given back when the job went away.

#include <gtest/gtest.h>

#include <string>

#include "core/open_report/viewer_branding.h"
#include "core/open_report/viewer_finish.h"
#include "stores/recent_list.h"
#include "tests/support/temp_dir.h"
#include "tests/support/utc_time.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using viewer_cache::CacheKey;
using viewer_cache::Completeness;

// Checks the last step of a job, which turns a generated directory or a cached entry into an open
// viewer. For a generated one the order is branding, storing in the cache, counting the entry as
// open, then recording it in the recent list; a failure in the branding leaves the later parts
// untouched. A cached viewer skips the first two and has its last-opened time updated. The cache,
// the open counts and the recent list are real and reached through one shelf, and a handoff tells
// the step whether the job still exists.
class FinishViewer : public ::testing::Test {
 protected:
  FinishViewer() {
    fs::create_directories(branding_);
    write_file(branding_ / "branding.css", "body{color:teal}");
    fs::create_directories(generated_);
    write_file(generated_ / "index.html", "<p>");
    write_file(generated_ / "brindle.js", "x" + std::string(kViewportTag) + "y");
  }

  // opened_at is left at its default; the finishing step fills it in from the time it is given.
  stores::RecentEntry record() const {
    stores::RecentEntry r;
    r.path = "/home/u/annual.zip";
    r.title = "Annual report 2024";
    r.identity = {std::string(64, 'a'), "a/report.xhtml"};
    r.package_hash = "AAAAAAAAAAAAAAAA";
    return r;
  }
  // Hash and report path are the same as in the identity of record(), so the key and the recent
  // entry describe one report.
  CacheKey key() const { return CacheKey{{std::string(64, 'a'), "a/report.xhtml", "0.1.0"}, {}}; }
  json::UtcTime now() const { return test_support::at(test_support::kT0); }

  std::uint64_t open_count(const std::string& entry) {
    return viewer_cache::lock_open_entries(open_).count(entry);
  }
  // Dereferenced without a check: a recent file that does not exist must read as an empty list,
  // which several tests rely on.
  std::vector<stores::RecentEntry> recent_list() const { return *stores::read_recent_list(recent_); }

  // A null handoff stands for a caller that cannot go away, so the count taken is simply kept.
  std::expected<FinishedViewer, OpenError> finish(ViewerHandoff* handoff = nullptr) {
    return finish_generated_viewer(shelf_, generated_, key(), Completeness::Complete, record(), now(),
                                   handoff);
  }

  TempDir dir_{"qen-finish-test"};
  fs::path branding_ = dir_ / "viewer-branding";
  fs::path generated_ = dir_ / "jobs" / "0123" / "out";
  viewer_cache::ViewerCache cache_{dir_ / "viewer-cache", viewer_cache::default_byte_limit};
  viewer_cache::OpenEntries open_;
  state_files::JsonStateFile recent_{dir_ / "recent.json"};
  // Holds pointers to the members above, so it must be declared after them.
  ViewerShelf shelf_{&cache_, &open_, &recent_, branding_};
};

TEST_F(FinishViewer, BrandsStoresCountsTheEntryOpenAndRecordsTheReport) {
  auto finished = finish();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->recent_result);
  EXPECT_FALSE(finished->cleanup_error);
  EXPECT_EQ(finished->viewer_dir, cache_.dir() / finished->entry / "viewer");
  // The generated directory is gone afterwards, so a caller must use viewer_dir from the result
  // from then on.
  EXPECT_FALSE(fs::exists(generated_));  // moved, not copied

  EXPECT_EQ(read_file(finished->viewer_dir / "branding.css"), "body{color:teal}");
  EXPECT_EQ(read_file(finished->viewer_dir / "brindle.config.json"), kViewerConfig);
  EXPECT_EQ(read_file(finished->viewer_dir / "brindle.js"), "x" + std::string(kClosedViewportTag) + "y");
  EXPECT_EQ(open_count(finished->entry), 1u);

  auto listed = viewer_cache::viewer_cache_list(cache_);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().meta.title, "Annual report 2024");
  EXPECT_EQ(listed->front().meta.last_opened, now());

  auto recent = recent_list();
  ASSERT_EQ(recent.size(), 1u);
  auto expected = record();
  // The one field by which the stored entry differs from the record that was passed in.
  expected.opened_at = now();
  EXPECT_EQ(recent.front(), expected);
}

TEST_F(FinishViewer, AViewerWithoutItsScriptFailsAfterTheBrandingAndStoresNothing) {
  // Without brindle.js the branding fails at its last part, so the stylesheet and the
  // configuration are already written.
  fs::remove(generated_ / "brindle.js");
  auto finished = finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), OpenError::Kind::Io);
  EXPECT_TRUE(fs::exists(generated_ / "branding.css"));
  EXPECT_TRUE(fs::exists(generated_ / "brindle.config.json"));
  EXPECT_TRUE(viewer_cache::viewer_cache_list(cache_)->empty());
  // No count may stay behind for an entry that was never stored.
  EXPECT_TRUE(viewer_cache::lock_open_entries(open_).entries().empty());
  EXPECT_TRUE(recent_list().empty());
}

TEST_F(FinishViewer, AMissingBrandingDirectoryFailsTheJob) {
  fs::remove_all(branding_);
  auto finished = finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), OpenError::Kind::Io);
  EXPECT_TRUE(viewer_cache::viewer_cache_list(cache_)->empty());
}

TEST_F(FinishViewer, AFailedRecentListWriteStillOpensTheViewer) {
  fs::create_directories(dir_ / "recent.json");  // a directory in the file's place: every write fails
  auto finished = finish();
  ASSERT_TRUE(finished) << finished.error();
  // The recent list's failure is carried inside the successful result, so the caller can report it
  // and still show the viewer.
  EXPECT_FALSE(finished->recent_result);
  EXPECT_EQ(open_count(finished->entry), 1u);
  EXPECT_TRUE(fs::is_directory(finished->viewer_dir));
}

TEST_F(FinishViewer, AJobThatWentBeforeTheFinishingStoresNothing) {
  ViewerHandoff handoff(&open_);
  // Abandoned before the step begins, so it ends as Cancelled and the generated files stay where
  // they were.
  handoff.abandon();
  auto finished = finish(&handoff);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_TRUE(fs::exists(generated_ / "index.html"));
  EXPECT_TRUE(viewer_cache::viewer_cache_list(cache_)->empty());
}

TEST_F(FinishViewer, AJobThatWentWhileTheStoreRanGetsNoOpenCountAndNoRecentEntry) {
  // Unlike the test above, the job goes away when the cache is already writing, which is too late
  // to stop the store.
  ViewerHandoff handoff(&open_);
  // The job goes while the store is half way: the entry is committed, but nobody will show it.
  viewer_cache::ViewerCache cache(dir_ / "viewer-cache", viewer_cache::default_byte_limit,
                                  [&](viewer_cache::StoreStage stage, const fs::path&) {
                                    // The hook is called from inside the store, so the abandonment
                                    // falls at the same point in every run without a second
                                    // thread.
                                    if (stage == viewer_cache::StoreStage::MetaWritten) handoff.abandon();
                                  });
  // The fixture's shelf points at the cache without the hook, so this test needs a shelf of its
  // own over the same directory.
  ViewerShelf shelf{&cache, &open_, &recent_, branding_};
  auto finished =
      finish_generated_viewer(shelf, generated_, key(), Completeness::Complete, record(), now(), &handoff);
  ASSERT_TRUE(finished) << finished.error();
  // The step still reports success, since the viewer is in the cache for a later opening, but it
  // neither counts nor records it.
  EXPECT_EQ(open_count(finished->entry), 0u);
  EXPECT_TRUE(recent_list().empty());
}

TEST_F(FinishViewer, ACountTakenForAJobThatGoesAfterwardsIsGivenBack) {
  ViewerHandoff handoff(&open_);
  auto finished = finish(&handoff);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(open_count(finished->entry), 1u);
  // The handoff remembers the entry it counted, so abandoning it afterwards takes the count from 1
  // back to 0.
  handoff.abandon();
  EXPECT_EQ(open_count(finished->entry), 0u);

  // The first handoff is used up, so the reopening gets a new one and raises the count to 1 again.
  ViewerHandoff kept(&open_);
  auto reopened =
      reopen_cached_viewer(shelf_, {finished->entry, finished->viewer_dir, "t"}, record(), now(), &kept);
  ASSERT_TRUE(reopened) << reopened.error();
  // From here on the handoff no longer owes the count, so the abandon that follows must leave it
  // at 1.
  kept.taken();
  kept.abandon();  // taken: the count belongs to the job's viewer now
  EXPECT_EQ(open_count(finished->entry), 1u);
}

// Starts from a viewer that is stored but not open: one finishing run fills the cache, then its
// count and its recent entry are taken away again. What a test finds there afterwards comes from
// the reopening alone.
class ReopenViewer : public FinishViewer {
 protected:
  ReopenViewer() {
    auto finished = finish();
    if (!finished) throw std::runtime_error("cannot store the viewer");
    cached_ = {finished->entry, finished->viewer_dir, "Annual report 2024"};
    viewer_cache::release_open_entry(open_, cached_.entry);
    fs::remove(recent_.path());
  }
  // One day after now(), so an updated time can be told from the one set when the viewer was
  // stored.
  json::UtcTime later() const { return test_support::at(test_support::kT0 + 86400); }
  viewer_cache::CachedViewer cached_;
};

TEST_F(ReopenViewer, TouchesCountsOpenAndRecords) {
  auto reopened = reopen_cached_viewer(shelf_, cached_, record(), later());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->entry, cached_.entry);
  EXPECT_EQ(reopened->viewer_dir, cached_.viewer_dir);
  EXPECT_FALSE(reopened->cleanup_error);
  EXPECT_TRUE(reopened->recent_result);
  EXPECT_EQ(open_count(cached_.entry), 1u);
  EXPECT_EQ(viewer_cache::viewer_cache_list(cache_)->front().meta.last_opened, later());
  ASSERT_EQ(recent_list().size(), 1u);
  EXPECT_EQ(recent_list().front().opened_at, later());
}

TEST_F(ReopenViewer, AViewerDirectoryDeletedBehindTheCacheIsGone) {
  // The cache entry itself remains; only its viewer directory is missing, as if deleted by hand.
  fs::remove_all(cached_.viewer_dir);
  auto reopened = reopen_cached_viewer(shelf_, cached_, record(), later());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().kind(), OpenError::Kind::CachedViewerGone);
  // A reopening that fails must not leave a count, or the entry would pass for open with nobody
  // showing it.
  EXPECT_EQ(open_count(cached_.entry), 0u);
  EXPECT_TRUE(recent_list().empty());
}

TEST_F(ReopenViewer, AnEntryWhoseMetadataWentIsStillReopenedAndNoMetadataIsWritten) {
  const fs::path meta = cache_.dir() / cached_.entry / "entry.json";
  // Only the metadata goes. The viewer is still there to be shown, and the step must not invent
  // new metadata for it.
  fs::remove(meta);
  auto reopened = reopen_cached_viewer(shelf_, cached_, record(), later());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_EQ(open_count(cached_.entry), 1u);
}

TEST(ViewerCacheFailure, FullDisksAreDiskFullOtherIoIsIoAndAFailedMetadataWriteIsCacheFailed) {
  using viewer_cache::ViewerCacheError;
  EXPECT_EQ(
      viewer_cache_failure(ViewerCacheError::io(std::make_error_code(std::errc::no_space_on_device))).kind(),
      OpenError::Kind::DiskFull);
  // std::errc has no name for an exceeded quota, so the code is built from EDQUOT itself.
  EXPECT_EQ(
      viewer_cache_failure(ViewerCacheError::io(std::error_code(EDQUOT, std::generic_category()))).kind(),
      OpenError::Kind::DiskFull);
  EXPECT_EQ(
      viewer_cache_failure(ViewerCacheError::io(std::make_error_code(std::errc::permission_denied))).kind(),
      OpenError::Kind::Io);
  auto state =
      state_files::StateFileError::make_io("/c/entry.json", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(viewer_cache_failure(ViewerCacheError::state(state)).kind(), OpenError::Kind::CacheFailed);
  // The same kind of error as the one above with another cause: a full disk is told apart even
  // inside a failed metadata write.
  auto full = state_files::StateFileError::make_io("/c/entry.json",
                                                   std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(viewer_cache_failure(ViewerCacheError::state(full)).kind(), OpenError::Kind::DiskFull);
}

}  // namespace
}  // namespace qen::open_report
