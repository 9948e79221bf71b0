/*
 * Checks the on-disk viewer cache: storing, looking up, touching, evicting, pruning and clearing,
 * then the size, removal and open-entry helpers. Most tests store entries with explicit opening
 * times, so recency is set by the test and not by the clock, and then compare the names listed or
 * left on disk. The set of open entries is shared state: retaining and releasing change it, and
 * store, prune and clear take a held lock on it. Reading calls return a result that is
 * dereferenced first; a lookup's result holds a second, optional layer for "no match".
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "core/viewer_cache/viewer_cache.h"
#include "tests/core/viewer_cache/cache_fixture.h"

namespace qen::viewer_cache {
namespace {

using namespace testing;
using test_support::read_file;
using test_support::write_file;

// In seconds, to be added to kT0; at() takes nanoseconds as a separate second argument.
constexpr std::int64_t kDay = 86400;

// An entry name is 32 lower-case hex digits, a dash and 16 more, 49 characters in all. The first
// 32 come from the key's base, so entries of one report share them and differ only after the dash.
bool is_entry_name(const std::string& name) {
  // The size is tested first, so that name[32] is in range.
  if (name.size() != 49 || name[32] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 32) continue;
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Storing and looking up

TEST_F(CacheTest, AMissingCacheDirectoryListsNothingAndTheFirstStoreCreatesIt) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  // A missing directory must read as an empty cache and not as an error: the outer result holds a
  // value in all three calls, and the lookup's inner optional is empty.
  EXPECT_TRUE(viewer_cache_list(cache)->empty());
  EXPECT_EQ(*viewer_cache_total_size(cache), 0u);
  EXPECT_FALSE(*viewer_cache_lookup(cache, key_of("r").base, {}));
  // Reading must not create the directory; that is left to the store below.
  EXPECT_FALSE(fs::exists(cache_dir()));

  store(cache, key_of("r"), 10, at(kT0));
  EXPECT_EQ(listed_names(cache).size(), 1u);
}

TEST_F(CacheTest, StoreMovesTheViewerIntoANamedEntryWithItsMetadata) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto key = key_of("reports/a.xhtml", {{"ifrs", {"h1"}}});
  const fs::path generated = make_viewer(0);
  fs::create_directories(generated / "assets" / "fonts");
  write_file(generated / "index.html", std::string(100, 'x'));
  // The two files make 100 + 23 = 123 bytes, the size expected below. It comes out only if nested
  // directories are counted and "entry.json" is not.
  write_file(generated / "assets" / "fonts" / "a.woff2", std::string(23, 'y'));

  auto lock = lock_open_entries(open_);
  auto stored =
      viewer_cache_store(cache, key, "Annual report", generated, Completeness::Partial, at(kT0, 5), lock);
  ASSERT_TRUE(stored) << stored.error().debug();
  // A store that succeeded can still carry a cleanup_error, so success alone does not show that
  // the clean-up went through.
  EXPECT_FALSE(stored->cleanup_error);
  const auto& viewer = stored->cached_viewer;
  EXPECT_TRUE(is_entry_name(viewer.entry)) << viewer.entry;
  EXPECT_EQ(viewer.entry.substr(0, 32), entry_key_hex(key.base));
  EXPECT_EQ(viewer.viewer_dir, cache_dir() / viewer.entry / "viewer");
  EXPECT_EQ(viewer.title, "Annual report");
  EXPECT_FALSE(fs::exists(generated));  // moved, not copied
  EXPECT_EQ(read_file(viewer.viewer_dir / "assets" / "fonts" / "a.woff2"), std::string(23, 'y'));
  // The viewer's entry is the one name left, so the staging directory is gone too.
  EXPECT_EQ(dirs_on_disk(), std::vector<std::string>{viewer.entry});

  auto listed = viewer_cache_list(cache);
  ASSERT_EQ(listed->size(), 1u);
  const EntryMeta& meta = listed->front().meta;
  EXPECT_EQ(meta.key, key);
  EXPECT_EQ(meta.title, "Annual report");
  EXPECT_EQ(meta.completeness, Completeness::Partial);
  EXPECT_EQ(meta.last_opened, at(kT0, 5));
  EXPECT_EQ(meta.size, 123u);
  EXPECT_EQ(*viewer_cache_total_size(cache), 123u);

  // The lookup may offer more sets than the entry was stored with. The entry matches because its
  // own "ifrs" hash is among them; with "h2" in its place, the same entry no longer matches.
  auto found = viewer_cache_lookup(cache, key.base, {{"ifrs", {"h1"}}, {"other", {"h9"}}});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, viewer);
  EXPECT_FALSE(*viewer_cache_lookup(cache, key.base, {{"ifrs", {"h2"}}}));
}

TEST_F(CacheTest, LookupTakesTheLatestOpenedMatchAndALaterListedOneOnATie) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  // Entries of one base are superseded by a store, so these are placed by hand with equal bases.
  const auto key = key_of("r");
  // Builds an entry without the store: a name of the right shape, since each suffix has 16 digits,
  // a "viewer" directory and a valid metadata file. The title carries the suffix, so a result
  // shows which entry it came from.
  auto place = [&](const std::string& suffix, json::UtcTime opened) {
    const std::string name = entry_key_hex(key.base) + "-" + suffix;
    fs::create_directories(cache_dir() / name / "viewer");
    EntryMeta meta{key, "title " + suffix, Completeness::Complete, opened, 1};
    EXPECT_TRUE(write_entry_meta_file(*entry_json_path(cache_dir(), name), meta));
    return name;
  };
  place("0000000000000001", at(kT0));
  const auto newest = place("0000000000000002", at(kT0 + 10));
  auto found = viewer_cache_lookup(cache, key.base, {});
  EXPECT_EQ((*found)->entry, newest);

  place("0000000000000003", at(kT0 + 10));
  std::string later_listed;
  const auto listed = viewer_cache_list(cache);
  // Each tied entry overwrites the one before, so the last in listing order remains. The
  // expectation thus follows the listing, whatever order that has.
  for (const auto& e : *listed)
    if (e.meta.last_opened == at(kT0 + 10)) later_listed = e.name;
  found = viewer_cache_lookup(cache, key.base, {});
  EXPECT_EQ((*found)->entry, later_listed);
  // Position 33 is just after the 32 digits and the dash, which leaves the suffix that place() put
  // in the title.
  EXPECT_EQ((*found)->title, "title " + later_listed.substr(33));
}

TEST_F(CacheTest, AStoreSupersedesUnopenedEntriesOfTheSameReportWhateverTheirSets) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto first = store(cache, key_of("r", {{"a", {"1"}}}), 10, at(kT0));
  const auto other_report = store(cache, key_of("other"), 10, at(kT0));
  // The sets differ from those of the first store, yet the first entry goes: superseding looks at
  // the base of the key alone.
  const auto second = store(cache, key_of("r", {{"b", {"2"}}}), 10, at(kT0 + 1));
  std::vector<std::string> expected{other_report.cached_viewer.entry, second.cached_viewer.entry};
  // Names begin with digits derived from the key, so their sorted order has nothing to do with the
  // order of storing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names(cache), expected);
  EXPECT_EQ(dirs_on_disk(), expected);  // the superseded entry is gone, trash included
  (void)first;
}

TEST_F(CacheTest, AnEntryShownByAnOpenViewerIsNotSuperseded) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto first = store(cache, key_of("r"), 10, at(kT0));
  // This has to come before the second store, which would otherwise remove the first entry.
  retain(first.cached_viewer.entry);
  const auto second = store(cache, key_of("r"), 10, at(kT0 + 1));
  std::vector<std::string> expected{first.cached_viewer.entry, second.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names(cache), expected);
  // The newer one is what a lookup finds.
  EXPECT_EQ((*viewer_cache_lookup(cache, key_of("r").base, {}))->entry, second.cached_viewer.entry);
}

// ---------------------------------------------------------------------------------------------------------
// Eviction

TEST_F(CacheTest, EvictionRemovesTheLeastRecentlyOpenedUntilTheTotalFitsAndSparesOpenEntries) {
  ViewerCache cache(cache_dir(), 900);
  const auto oldest_open = store(cache, key_of("a"), 300, at(kT0 + 1));
  // The entry with the oldest time is the one held open, so eviction has to pass over it and take
  // the next oldest.
  retain(oldest_open.cached_viewer.entry);
  const auto second = store(cache, key_of("b"), 300, at(kT0 + 2));
  const auto third = store(cache, key_of("c"), 300, at(kT0 + 3));
  // A total equal to the limit is within it: three entries of 300 bytes are all kept.
  EXPECT_EQ(*viewer_cache_total_size(cache), 900u);

  // 1200 bytes: the oldest unopened entry goes, which brings the total to the limit, where eviction stops.
  const auto fourth = store(cache, key_of("d"), 300, at(kT0 + 4));
  std::vector<std::string> expected{oldest_open.cached_viewer.entry, third.cached_viewer.entry,
                                    fourth.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names(cache), expected);
  EXPECT_EQ(*viewer_cache_total_size(cache), 900u);
  (void)second;
}

TEST_F(CacheTest, ANewEntryAboveTheLimitStaysAndEveryOtherUnopenedEntryGoes) {
  ViewerCache cache(cache_dir(), 1000);  // stands for 1 GiB; the new entry for 1.5 GiB
  const auto open = store(cache, key_of("open"), 100, at(kT0));
  retain(open.cached_viewer.entry);
  store(cache, key_of("a"), 100, at(kT0 + 1));
  store(cache, key_of("b"), 100, at(kT0 + 2));
  // The total reaches 100 + 100 + 100 + 1500 = 1800. Removing "a" and "b" brings it to 1600, and
  // eviction ends there, still above 1000, because what is left is either open or new.
  const auto big = store(cache, key_of("big"), 1500, at(kT0 + 3));
  // Staying above the limit is not reported as a failed clean-up.
  EXPECT_FALSE(big.cleanup_error);
  std::vector<std::string> expected{open.cached_viewer.entry, big.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names(cache), expected);
  EXPECT_EQ(*viewer_cache_total_size(cache), 1600u);
}

TEST_F(CacheTest, TouchMakesAnEntryRecentSoThatEvictionTakesAnother) {
  ViewerCache cache(cache_dir(), 700);
  const auto a = store(cache, key_of("a"), 300, at(kT0 + 1));
  const auto b = store(cache, key_of("b"), 300, at(kT0 + 2));
  // Moves "a" from second 1 to second 5, so "b" at second 2 becomes the oldest. The next store
  // brings the total to 900, and removing "b" alone gives 600, within the limit of 700.
  ASSERT_TRUE(viewer_cache_touch(cache, a.cached_viewer.entry, at(kT0 + 5)));
  const auto c = store(cache, key_of("c"), 300, at(kT0 + 6));
  std::vector<std::string> expected{a.cached_viewer.entry, c.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names(cache), expected);
  const auto listed = viewer_cache_list(cache);
  for (const auto& e : *listed) {
    if (e.name == a.cached_viewer.entry) {
      EXPECT_EQ(e.meta.last_opened, at(kT0 + 5));
    }
  }
  (void)b;
}

TEST_F(CacheTest, TouchOfAnEntryWithoutMetadataSucceedsAndWritesNothing) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto a = store(cache, key_of("a"), 10, at(kT0));
  const auto meta_file = cache_dir() / a.cached_viewer.entry / "entry.json";
  fs::remove(meta_file);
  // Touch updates existing metadata only. Were it to write a new file here, a directory without
  // valid metadata would turn into an entry.
  EXPECT_TRUE(viewer_cache_touch(cache, a.cached_viewer.entry, at(kT0 + 1)));
  EXPECT_FALSE(fs::exists(meta_file));
  EXPECT_TRUE(viewer_cache_touch(cache, "no-such-entry", at(kT0 + 1)));
  EXPECT_FALSE(fs::exists(cache_dir() / "no-such-entry"));
}

TEST_F(CacheTest, AFailedTouchWriteIsAStateError) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto a = store(cache, key_of("a"), 10, at(kT0));
  // A file-size limit of zero bytes makes the write of "entry.json" fail, even for root.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit none = saved;
  // Only the soft limit drops, as an unprivileged process could not raise a lowered hard limit
  // again. With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
  // process.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto touched = viewer_cache_touch(cache, a.cached_viewer.entry, at(kT0 + 1));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // Asserted only after the limit and the signal handler are restored: both belong to the whole
  // process, and a failed ASSERT leaves the test at once.
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().kind(), ViewerCacheError::Kind::State);
  EXPECT_EQ(touched.error().display(),
            "could not read or write " + (cache_dir() / a.cached_viewer.entry / "entry.json").string());
  // The failed write leaves the old metadata readable, with its old time.
  EXPECT_EQ((*viewer_cache_list(cache)).front().meta.last_opened, at(kT0));
}

// ---------------------------------------------------------------------------------------------------------
// Debris and failed stores

TEST_F(CacheTest, DirectoriesWithoutValidMetadataAreIgnoredByListingsAndRemovedByPruneAndClear) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto a = store(cache, key_of("a"), 10, at(kT0));
  fs::create_directories(cache_dir() / "no-metadata" / "viewer");
  fs::create_directories(cache_dir() / "bad-metadata");
  // This parses as JSON but lacks the other fields, so it does not count as metadata.
  write_file(cache_dir() / "bad-metadata" / "entry.json", "{\"completeness\": \"Partial\"}");
  fs::create_directories(cache_dir() / ".staging-x");
  write_file(cache_dir() / "stray-file", "not a directory");
  fs::create_directory_symlink(root_.path() / "jobs", cache_dir() / "linked");

  EXPECT_EQ(listed_names(cache), std::vector<std::string>{a.cached_viewer.entry});
  EXPECT_EQ(*viewer_cache_total_size(cache), 10u);
  EXPECT_EQ((*viewer_cache_lookup(cache, key_of("a").base, {}))->entry, a.cached_viewer.entry);

  auto lock = lock_open_entries(open_);
  // The three are "no-metadata", "bad-metadata" and ".staging-x". The plain file and the link are
  // neither removed nor counted.
  EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, at(kT0), lock), 3u);
  EXPECT_EQ(dirs_on_disk(), (std::vector<std::string>{a.cached_viewer.entry, "linked", "stray-file"}));
  EXPECT_TRUE(fs::exists(root_.path() / "jobs"));  // the link is never followed
}

TEST_F(CacheTest, AFailedMoveOfTheViewerLeavesOnlyAStagingDirectoryForTheNextPrune) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  auto lock = lock_open_entries(open_);
  // The source does not exist, so the move fails when the staging directory has already been made.
  auto stored = viewer_cache_store(cache, key_of("a"), "t", root_.path() / "missing-viewer",
                                   Completeness::Complete, at(kT0), lock);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ViewerCacheError::Kind::Io);
  EXPECT_EQ(stored.error().display(), "could not read or write the viewer cache");
  // The failed store does not remove its staging directory. The leading ".staging-" keeps it out
  // of listings until a prune takes it.
  const auto left = dirs_on_disk();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".staging-")) << left[0];
  EXPECT_TRUE(viewer_cache_list(cache)->empty());
  EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, at(kT0), lock), 1u);
  EXPECT_TRUE(dirs_on_disk().empty());
}

TEST_F(CacheTest, AFailedMetadataWriteIsAStateErrorAndCommitsNothing) {
  // A directory where "entry.json" should go makes the replacing rename fail.
  ViewerCache cache(cache_dir(), default_byte_limit, [](StoreStage stage, const fs::path& staging) {
    // The hook gets the stage reached and the staging directory. At ViewerMoved the metadata is
    // still to be written, so the obstacle is in place in time; it has a child, so it is not an
    // empty directory either.
    if (stage == StoreStage::ViewerMoved) fs::create_directories(staging / "entry.json" / "in-the-way");
  });
  const fs::path generated = make_viewer(10);
  auto lock = lock_open_entries(open_);
  auto stored = viewer_cache_store(cache, key_of("a"), "t", generated, Completeness::Complete, at(kT0), lock);
  ASSERT_FALSE(stored);
  // A failure around "entry.json" has the kind State and carries the underlying error, whereas a
  // failed move of the viewer has the kind Io.
  EXPECT_EQ(stored.error().kind(), ViewerCacheError::Kind::State);
  ASSERT_NE(stored.error().state_error(), nullptr);
  EXPECT_TRUE(stored.error().state_error()->is_io());
  EXPECT_TRUE(viewer_cache_list(cache)->empty());
}

// ---------------------------------------------------------------------------------------------------------
// Pruning and clearing

TEST_F(CacheTest, PruneRemovesEntriesOlderThanTheMaximumAgeToTheNanosecond) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const json::UtcTime now = at(kT0 + 60 * kDay, 500);
  const auto exactly_30_days = store(cache, key_of("exact"), 1, at(kT0 + 30 * kDay, 500));
  // With now at day 60 and 500 ns, this entry is 30 days and 1 ns old and goes; the one above is
  // exactly 30 days old and stays. Comparing whole seconds would not tell them apart.
  const auto one_ns_more = store(cache, key_of("older"), 1, at(kT0 + 30 * kDay, 499));
  // Opened 30 days after now, so its age is negative. It must count as recent and not wrap round
  // to a huge age.
  const auto in_the_future = store(cache, key_of("future"), 1, at(kT0 + 90 * kDay));
  const auto old_but_open = store(cache, key_of("open"), 1, at(kT0));
  retain(old_but_open.cached_viewer.entry);
  const auto long_ago = store(cache, key_of("ancient"), 1, at(kT0 - 400 * kDay));

  auto lock = lock_open_entries(open_);
  // The two are "older" and "ancient". The keys all differ, so age is the sole ground for removal,
  // and the stores before have left both in place: a store does not remove by age.
  EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, now, lock), 2u);
  std::vector<std::string> expected{exactly_30_days.cached_viewer.entry, in_the_future.cached_viewer.entry,
                                    old_but_open.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirs_on_disk(), expected);
  (void)one_ns_more;
  (void)long_ago;
}

TEST_F(CacheTest, PruneKeepsTheNewestEntryOfEachReportAndRemovesTheTemporariesInEntries) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  // Two entries of one report, as a store killed between its commit and its clean-up leaves them: the
  // older one was open when the newer was stored, and is no longer.
  const auto a_old = store(cache, key_of("a"), 10, at(kT0));
  retain(a_old.cached_viewer.entry);
  // A different set but the same base, so for the prune this is the same report as a_old.
  const auto a_new = store(cache, key_of("a", {{"set", {"h"}}}), 10, at(kT0 + 1));
  release_open_entry(open_, a_old.cached_viewer.entry);
  // The newer entry open, the older not: the older goes all the same.
  const auto c_old = store(cache, key_of("c"), 10, at(kT0));
  retain(c_old.cached_viewer.entry);
  const auto c_new = store(cache, key_of("c"), 10, at(kT0 + 1));
  retain(c_new.cached_viewer.entry);
  release_open_entry(open_, c_old.cached_viewer.entry);
  // The older one still open: both stay.
  const auto d_old = store(cache, key_of("d"), 10, at(kT0));
  retain(d_old.cached_viewer.entry);
  const auto d_new = store(cache, key_of("d"), 10, at(kT0 + 1));
  const auto other = store(cache, key_of("other"), 10, at(kT0));

  // A killed "entry.json" write leaves its temporary beside it; names from the viewer itself and links stay.
  const fs::path entry = cache_dir() / a_new.cached_viewer.entry;
  // Three things named like temporaries follow, and position and type decide: a regular file
  // directly in the entry goes, while one inside "viewer" and a link stay.
  test_support::write_file(entry / ".tmpAb12Cd", "{");
  test_support::write_file(cache_dir() / d_old.cached_viewer.entry / ".tmpXy34Zw", "{");
  test_support::write_file(entry / "viewer" / ".tmpGen123", "generated");
  fs::create_symlink(entry / "entry.json", entry / ".tmpLink01");

  {
    auto lock = lock_open_entries(open_);
    // Counts a_old and c_old only; the two temporaries removed are not in the number.
    EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, at(kT0 + 2), lock), 2u);
  }
  std::vector<std::string> expected{a_new.cached_viewer.entry, c_new.cached_viewer.entry,
                                    d_old.cached_viewer.entry, d_new.cached_viewer.entry,
                                    other.cached_viewer.entry};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirs_on_disk(), expected);
  EXPECT_EQ(test_support::dir_entries(entry),
            (std::vector<std::string>{".tmpLink01", "entry.json", "viewer"}));
  EXPECT_TRUE(fs::exists(entry / "viewer" / ".tmpGen123"));
  EXPECT_FALSE(fs::exists(cache_dir() / d_old.cached_viewer.entry / ".tmpXy34Zw")) << "open entries too";
  // Five entries of 10 bytes. The 9 bytes added to one viewer after its store do not show, since
  // the total sums the sizes recorded in the metadata and does not measure the disk again.
  EXPECT_EQ(*viewer_cache_total_size(cache), 50u);
  (void)c_old;
}

TEST_F(CacheTest, ClearRemovesEverythingButTheFilesOfOpenEntries) {
  ViewerCache cache(cache_dir(), default_byte_limit);
  const auto open = store(cache, key_of("open"), 10, at(kT0));
  retain(open.cached_viewer.entry);
  store(cache, key_of("a"), 10, at(kT0));
  fs::create_directories(cache_dir() / ".staging-left");
  fs::create_directories(cache_dir() / ".trash-left-0123456789abcdef" / "viewer");
  fs::create_directories(cache_dir() / "debris");

  {
    // The lock's scope ends before release_open_entry below, which is given open_ itself and not a
    // held lock.
    auto lock = lock_open_entries(open_);
    // The five are both entries and the three leftover directories. The open entry is counted
    // although its directory stays, because its metadata is removed.
    EXPECT_EQ(*viewer_cache_clear(cache, lock), 5u);
  }
  EXPECT_EQ(dirs_on_disk(), std::vector<std::string>{open.cached_viewer.entry});
  EXPECT_TRUE(fs::exists(open.cached_viewer.viewer_dir / "index.html"));
  // Without metadata the open entry is gone for listing, total and lookup, while its files still
  // serve the viewer that shows them.
  EXPECT_TRUE(viewer_cache_list(cache)->empty());
  EXPECT_EQ(*viewer_cache_total_size(cache), 0u);
  EXPECT_FALSE(*viewer_cache_lookup(cache, key_of("open").base, {}));

  // Once its viewer closed, the next prune removes the rest.
  release_open_entry(open_, open.cached_viewer.entry);
  auto lock = lock_open_entries(open_);
  EXPECT_EQ(*viewer_cache_prune(cache, default_max_age, at(kT0), lock), 1u);
  EXPECT_TRUE(dirs_on_disk().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Building blocks

TEST_F(CacheTest, DirSizeCountsRegularFilesAndNeverFollowsLinks) {
  const fs::path tree = root_.path() / "tree";
  fs::create_directories(tree / "a" / "b");
  write_file(tree / "one", std::string(5, 'x'));
  write_file(tree / "a" / "b" / "two", std::string(7, 'x'));
  write_file(root_.path() / "outside", std::string(1000, 'x'));
  fs::create_symlink(root_.path() / "outside", tree / "a" / "link-to-file");
  fs::create_directory_symlink(root_.path(), tree / "link-to-dir");
  // Only 5 + 7 bytes count. Following the first link would add 1000, and the second leads to the
  // directory that holds the tree itself, so following it would go round in a circle.
  EXPECT_EQ(*dir_size(tree), 12u);
  // A missing directory is an error and not a size of zero.
  EXPECT_FALSE(dir_size(root_.path() / "missing"));
}

// The names that appeared in `dir` by a rename, read from an inotify watch after the fact (the kernel
// queues the events before the calls return).
class RenameWatch {
 public:
  // Non-blocking, so that the read in moved_in() fails once the queue is empty instead of waiting
  // for another event.
  explicit RenameWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The watch covers renames into this directory itself, not into its subdirectories, and only
    // those made after this call.
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~RenameWatch() { ::close(fd_); }
  // Reads until the queue is empty and so consumes the events: a second call returns only names
  // that arrived since.
  std::vector<std::string> moved_in() const {
    std::vector<std::string> names;
    // Aligned for the cast below, as the kernel writes event headers straight into the buffer,
    // several to one read.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0) names.emplace_back(ev->name);
        // The name field is padded with null bytes and len includes them, so the step uses len and
        // not the length of the string.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST_F(CacheTest, RemoveCacheDirRenamesToATrashNameFirstAndDeletesTrashDirectly) {
  fs::create_directories(cache_dir() / "entry" / "viewer");
  fs::create_directories(cache_dir() / ".trash-x-0123456789abcdef" / "viewer");
  // Created after the directories, because a watch needs an existing path, and before the removals
  // it has to record.
  RenameWatch watch(cache_dir());
  ASSERT_TRUE(remove_cache_dir(cache_dir(), "entry"));
  ASSERT_TRUE(remove_cache_dir(cache_dir(), ".trash-x-0123456789abcdef"));
  EXPECT_TRUE(dirs_on_disk().empty());
  const auto moved = watch.moved_in();
  // One rename for two removals: the directory already named as trash was deleted without a
  // further one.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with(".trash-entry-")) << moved[0];
  // A suffix of 16 characters follows the old name and a dash.
  EXPECT_EQ(moved[0].size(), std::string(".trash-entry-").size() + 16);
  EXPECT_FALSE(remove_cache_dir(cache_dir(), "absent"));
}

TEST(OpenEntries, RetainsCountAndReleasesRemoveAtZero) {
  OpenEntries open;
  {
    auto lock = lock_open_entries(open);
    retain_open_entry(lock, "e");
    retain_open_entry(lock, "e");
    EXPECT_EQ(lock.count("e"), 2u);
    release_open_entry_locked(lock, "e");
    EXPECT_EQ(lock.count("e"), 1u);
  }
  release_open_entry(open, "e");
  // The count went from 1 to 0 in the release above, so this one finds no entry. It must neither
  // fall below zero nor put the name back.
  release_open_entry(open, "e");
  auto lock = lock_open_entries(open);
  EXPECT_FALSE(lock.contains("e"));
  EXPECT_TRUE(lock.entries().empty());
}

}  // namespace
}  // namespace qen::viewer_cache
