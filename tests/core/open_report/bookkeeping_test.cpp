// The job's bookkeeping: the fetch loop's attempted-URL limit and its sets, the cache path that must stay
// inside the cache directory, the missing summary, the report title, the proxied run's token and the job
// paths handed to the generator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/job_input/job_paths.h"
#include "core/open_report/bookkeeping.h"
#include "core/open_report/fetch_loop_state.h"
#include "core/open_report_base/open_error.h"
#include "tests/support/temp_dir.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using contracts::MissingResource;
using test_support::TempDir;

// One FetchLoopState is handed from call to call here, gathering fetched files, attempted URLs and
// refused hosts, and the tests check how earlier calls change later answers. The cache path tests
// work on a real directory, where they check both the returned path and what was or was not
// created. The remaining tests turn plain values into a summary, a title, a proxy token or job
// paths and keep no state. Numbered URLs from the helper below supply as many distinct addresses
// as the limit test needs.
std::string url_n(int i) { return "https://t.example/r" + std::to_string(i) + ".xsd"; }

TEST(AttemptedUrls, TheHundredAndFirstDistinctUrlIsTheFetchLimitAndRepeatsCountOnce) {
  FetchLoopState state;
  // Numbers 0 to 99 are 100 distinct URLs marked in 200 calls, all of which must succeed; number
  // 100 is then the 101st.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(mark_fetch_attempted(state, url_n(i))) << i;
    ASSERT_TRUE(mark_fetch_attempted(state, url_n(i))) << "a repeat does not count twice";
  }
  auto over = mark_fetch_attempted(state, url_n(100));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), OpenError::Kind::FetchLimit);
  EXPECT_TRUE(fetch_was_attempted(state, url_n(100))) << "the URL that crosses the limit is recorded";
  // Number 3 was accepted earlier, yet it fails now: the set holds 101 URLs, and the limit is
  // judged by its size, not by whether this call added anything.
  auto again = mark_fetch_attempted(state, url_n(3));
  ASSERT_FALSE(again) << "past the limit, a repeat still reports it";
  EXPECT_EQ(again.error().kind(), OpenError::Kind::FetchLimit);
}

TEST(FetchLoopStateSets, FetchedAndAttemptedUrlsAreLeftOutOfWhatIsStillToFetch) {
  FetchLoopState state;
  record_fetched_resource(state, "https://a.example/1", "/c/one");
  record_fetched_resource(state, "https://a.example/1", "/c/two");
  EXPECT_EQ(state.fetched.at("https://a.example/1"), fs::path("/c/two"))
      << "a second record replaces the first";
  ASSERT_TRUE(mark_fetch_attempted(state, "https://a.example/2"));
  // Being marked missing does not take a URL off the list: /4 is still among the entries expected
  // below.
  mark_resource_missing(state, "https://a.example/4");
  const std::vector<MissingResource> list{{"x/1", "https://a.example/1"},
                                          {"x/3", "https://a.example/3"},
                                          {"x/2", "https://a.example/2"},
                                          {"x/4", "https://a.example/4"},
                                          {"x/0", "https://a.example/0"}};
  // /1 is fetched and /2 attempted, so both drop out. The others keep the order of the input, 3,
  // 4, 0, and are not sorted.
  EXPECT_EQ(collect_entries(state, list), (std::vector<MissingResource>{list[1], list[3], list[4]}));
  EXPECT_TRUE(is_already_fetched(state, "https://a.example/1"));
  EXPECT_FALSE(fetch_was_attempted(state, "https://a.example/1")) << "a fetched URL is not an attempted one";
}

TEST(FetchLoopStateSets, DeletingTheFetchedFilesEmptiesTheMapAndIgnoresFilesAlreadyGone) {
  TempDir dir;
  test_support::write_file(dir / "a", "a");
  test_support::write_file(dir / "keep", "k");
  FetchLoopState state;
  record_fetched_resource(state, "https://h.example/a", dir / "a");
  // This file is never created, so deleting it finds nothing, and its entry must still leave the
  // map.
  record_fetched_resource(state, "https://h.example/gone", dir / "gone");
  delete_fetched_files(state);
  EXPECT_TRUE(state.fetched.empty());
  // Deletion follows the recorded paths and does not clear the directory, so a file the state
  // never recorded stays.
  EXPECT_EQ(test_support::dir_entries(dir.path()), std::vector<std::string>{"keep"});
}

TEST(GenerationHosts, AUrlIsInTheSetByItsNormalisedHostName) {
  FetchLoopState state;
  extend_refused_hosts(state, {"refused.example"});
  EXPECT_TRUE(url_host_in_set(state, "https://refused.example/a"));
  EXPECT_TRUE(url_host_in_set(state, "https://REFUSED.example./b")) << "lower case, no trailing dot";
  EXPECT_FALSE(url_host_in_set(state, "https://other.example/a"));
  EXPECT_FALSE(url_host_in_set(state, "not a url"));
  // The refused name stands after the @, but a mailto address has no host part, so it does not
  // match.
  EXPECT_FALSE(url_host_in_set(state, "mailto:x@refused.example"));
}

TEST(MissingSummary, CountsEveryResourceAndCollectsHostsAndUrls) {
  const std::vector<MissingResource> list{{"a", "https://b.example/1"},
                                          {"b", "https://a.example/2"},
                                          {"c", "https://b.example/3"},
                                          {"d", "no url at all"},
                                          {"e", "https://b.example/1"}};
  const auto summary = job_inputs_from_slice(list);
  EXPECT_EQ(summary.count, 5u);
  EXPECT_EQ(summary.hosts, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(summary.urls, (std::set<std::string>{"https://a.example/2", "https://b.example/1",
                                                 "https://b.example/3", "no url at all"}));
}

class CachePath : public ::testing::Test {
 protected:
  // The directory has to exist before a path is resolved in it; a missing one is an I/O failure,
  // as the last test of this fixture shows.
  void SetUp() override { fs::create_directories(cache_); }
  TempDir dir_;
  // Initialised from dir_, so it must be declared after it.
  fs::path cache_ = dir_ / "fetched";
};

TEST_F(CachePath, AnOrdinaryRelativePathResolvesInsideWithItsParentsCreated) {
  auto r = resolve_cache_path(cache_, "www.example/a/b/c.xsd");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, cache_ / "www.example/a/b/c.xsd");
  EXPECT_TRUE(fs::is_directory(cache_ / "www.example/a/b"));
  EXPECT_FALSE(fs::exists(*r)) << "only the parents are made";
}

TEST_F(CachePath, PathsThatLeaveOrAreNotPlainNamesAreRefused) {
  // a/../b would end inside the directory and is refused all the same: the parts of the path are
  // judged, not just where it leads. A trailing slash is refused because it leaves no file name.
  const char* refused[] = {"../x", "/etc/x", "a/../../x", "a/../b", "./a", ".", "", "a/", "a//b/"};
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    auto r = resolve_cache_path(cache_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::UnsafeCachePath);
  }
  // The check has to come before any parent is made; otherwise a/../../x could leave a directory
  // "a" behind.
  EXPECT_EQ(test_support::dir_entries(cache_), std::vector<std::string>{}) << "nothing was created";
  EXPECT_EQ(test_support::dir_entries(dir_.path()), std::vector<std::string>{"fetched"});
  // The explicit length keeps the zero byte in the string. System calls would stop at that byte
  // and see just "a".
  EXPECT_FALSE(resolve_cache_path(cache_, std::string("a\0b", 3)));
}

TEST_F(CachePath, ALinkInsideTheCacheDirectoryThatLeadsOutIsRefusedAndNothingIsCreatedOutside) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, cache_ / "link");
  // The second path has a parent that does not exist yet. Making it before the link is resolved
  // would create "deeper" outside the cache directory.
  for (const char* p : {"link/x.xsd", "link/deeper/x.xsd"}) {
    SCOPED_TRACE(p);
    auto r = resolve_cache_path(cache_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::UnsafeCachePath);
  }
  EXPECT_TRUE(test_support::dir_entries(outside).empty());

  // A link that stays inside is followed like any directory.
  fs::create_directories(cache_ / "real");
  fs::create_directory_symlink(cache_ / "real", cache_ / "alias");
  // What counts is where a link leads, not that it is a link.
  EXPECT_TRUE(resolve_cache_path(cache_, "alias/x.xsd"));
}

TEST_F(CachePath, ACacheDirectoryThatCannotBeResolvedIsAnIoFailure) {
  auto r = resolve_cache_path(dir_ / "missing", "a.xsd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Io);
}

TEST(ReportTitle, TheTrimmedTitleElseTheReportFileName) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    fs::path path;
    std::string want;
  };
  // The fallback is chosen after trimming, so a title of three spaces counts as none. A byte that
  // is not UTF-8 in a file name becomes U+FFFD, and the path "/" has no file name, which leaves an
  // empty title.
  const Case cases[] = {
      {"a title", "  Jaarrekening 2024\n", "/r/report.zip", "Jaarrekening 2024"},
      {"only spaces", "   ", "/r/report.zip", "report.zip"},
      {"no title", std::nullopt, "/r/annual report.xhtml", "annual report.xhtml"},
      {"Unicode white space", "\u00A0\u3000Rapport\u2003", "/r/x.zip", "Rapport"},
      {"inner white space kept", "A  B", "/r/x.zip", "A  B"},
      {"a file name that is not UTF-8", std::nullopt, fs::path("/r/rap\xffport.zip"), "rap\uFFFDport.zip"},
      {"no file name", "\t", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_report_title(c.title, c.path), c.want);
  }
}

TEST(ProxyRunToken, OnlyANonEmptyTokenOfLettersDigitsDashAndUnderscoreIsUsable) {
  EXPECT_EQ(proxy_run_token("Ab9-_z", 4321),
            std::make_optional(std::pair<std::string, std::uint16_t>("Ab9-_z", 4321)));
  // Letters means ASCII letters: the UTF-8 bytes of an accented e are refused like the
  // punctuation. A refused token gives an empty optional, so no port comes back either.
  for (const char* bad : {"", "a b", "a+b", "a/b", "a=b", "caf\xc3\xa9", "a\nb", "a:b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(proxy_run_token(bad, 1));
  }
}

TEST(JobPaths, APathThatIsNotUtf8IsAnIoErrorNamingIt) {
  using job_input::collect_job_paths;
  EXPECT_EQ(job_input::job_path_string("/jobs/a/input").value(), "/jobs/a/input");
  // A single bad path fails the whole collection, even though "/ok" before it is fine; no partial
  // list is returned.
  auto bad = collect_job_paths(std::vector<fs::path>{"/ok", fs::path("/bad\xff"), fs::path("/worse\xfe")});
  ASSERT_FALSE(bad);
  const OpenError error = job_path_error(bad.error());
  ASSERT_EQ(error.kind(), OpenError::Kind::Io);
  EXPECT_EQ(error.get_if<open_error::Io>()->detail, "a job path is not UTF-8");
  EXPECT_EQ(error.get_if<open_error::Io>()->error, std::errc::illegal_byte_sequence);
  EXPECT_EQ(collect_job_paths(std::vector<fs::path>{"/a", "/b"}).value(),
            (std::vector<std::string>{"/a", "/b"}));
  // The viewer directory is the job directory with "out" appended.
  const auto viewer = job_input::job_out_dir_with("/jobs/j", {"index.html"}, "T");
  EXPECT_EQ(viewer.viewer_dir, fs::path("/jobs/j/out"));
}

}  // namespace
}  // namespace qen::open_report
