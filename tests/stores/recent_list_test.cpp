#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "stores/recent_list.h"
#include "tests/stores/store_test_env.h"
#include "tests/support/utc_time.h"

namespace qen::stores {
namespace {

using namespace testing;

using test_support::at;
using test_support::kT0;

RecentEntry entry(std::string path, std::optional<std::string> chosen = std::nullopt, std::string title = "T",
                  json::UtcTime opened = at(kT0)) {
  return RecentEntry{std::move(path), std::move(title), opened, ReportIdentity{"rh", std::move(chosen)},
                     std::nullopt};
}

std::vector<std::string> paths_of(const std::vector<RecentEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path);
  return out;
}

class RecentList : public StoreFileTest {
 protected:
  RecentList() : StoreFileTest("qen-recent-test", "recent.json") {}
  std::vector<RecentEntry> list() const {
    auto l = read_recent_list(store_);
    EXPECT_TRUE(l) << (l ? "" : l.error().debug());
    return l ? *l : std::vector<RecentEntry>{};
  }
};

// ---------------------------------------------------------------------------------------------------------
// The file

TEST_F(RecentList, ExactBytesAsWritten) {
  RecentEntry packaged{"/home/u/annual.zip", "Annual report", at(kT0, 250'000'000),
                       ReportIdentity{"rh1", "reports/annual.xhtml"}, "ph1"};
  ASSERT_TRUE(record_recent_report(store_, entry("/home/u/a.xhtml", std::nullopt, "Doc", at(kT0 - 60))));
  ASSERT_TRUE(record_recent_report(store_, packaged));
  EXPECT_EQ(read_file(path()),
            "[\n"
            "  {\n"
            "    \"path\": \"/home/u/annual.zip\",\n"
            "    \"title\": \"Annual report\",\n"
            "    \"opened_at\": \"2024-05-01T12:00:00.250Z\",\n"
            "    \"identity\": {\n"
            "      \"report_hash\": \"rh1\",\n"
            "      \"chosen_report\": \"reports/annual.xhtml\"\n"
            "    },\n"
            "    \"package_hash\": \"ph1\"\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"/home/u/a.xhtml\",\n"
            "    \"title\": \"Doc\",\n"
            "    \"opened_at\": \"2024-05-01T11:59:00Z\",\n"
            "    \"identity\": {\n"
            "      \"report_hash\": \"rh\",\n"
            "      \"chosen_report\": null\n"
            "    }\n"
            "  }\n"
            "]");
  EXPECT_EQ(list().front(), packaged);
  ASSERT_TRUE(clear_recent_list(store_));
  EXPECT_EQ(read_file(path()), "[]");
}

TEST_F(RecentList, TheFormsAcceptedOnReading) {
  write_file(path(), R"([
    {"path": "/a", "title": "A", "opened_at": "2024-05-01t13:00:00+01:00",
     "identity": {"report_hash": "r"}, "package_hash": null, "unknown": [1, {"x": 2}]},
    ["/b", "B", "2024-05-01 12:00:00.5Z", ["r", "inner.xhtml"], "pkg"],
    ["/c", "C", "2024-05-01T12:00:00Z", {"report_hash": "r", "chosen_report": null}]
  ])");
  const auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], (RecentEntry{"/a", "A", at(kT0), ReportIdentity{"r", std::nullopt}, std::nullopt}));
  EXPECT_EQ(l[1], (RecentEntry{"/b", "B", at(kT0, 500'000'000), ReportIdentity{"r", "inner.xhtml"}, "pkg"}));
  EXPECT_EQ(l[2], (RecentEntry{"/c", "C", at(kT0), ReportIdentity{"r", std::nullopt}, std::nullopt}));

  // The next write brings every entry to the object form: no package_hash when none, chosen_report null.
  ASSERT_TRUE(forget_recent_entries_locked(store_, "/nothing", std::nullopt));
  const auto text = read_file(path());
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("package_hash\": null"), std::string::npos);
  EXPECT_NE(text.find("\"package_hash\": \"pkg\""), std::string::npos);
  EXPECT_EQ(list(), l);
}

TEST_F(RecentList, AFileThatIsNotValidFailsRecordingAndForgettingAndStaysUnchanged) {
  const char* ok =
      R"({"path": "/a", "title": "A", "opened_at": "2024-05-01T12:00:00Z", "identity": ["r", null]})";
  const std::string contents[] = {
      R"([{"path": "/a", "title": "A", "opened_at": "2024-05-01T12:00:00Z", "identity": null}])",
      R"([{"path": "/a", "title": "A", "identity": ["r", null]}])",
      R"([{"path": "/a", "title": 5, "opened_at": "2024-05-01T12:00:00Z", "identity": ["r", null]}])",
      R"([{"path": "/a", "path": "/b", "title": "A", "opened_at": "2024-05-01T12:00:00Z", "identity": ["r", null]}])",
      R"([{"path": "/a", "title": "A", "opened_at": "2024-05-01T12:00:00", "identity": ["r", null]}])",
      R"([{"path": "/a", "title": "A", "opened_at": "2024-05-01T12:00:00Z", "identity": ["r"]}])",
      R"([{"path": "/a", "title": "A", "opened_at": "2024-05-01T12:00:00Z", "identity": {"chosen_report": "x"}}])",
      R"([["/a", "A", "2024-05-01T12:00:00Z"]])",
      R"([["/a", "A", "2024-05-01T12:00:00Z", ["r", null], null, "extra"]])",
      std::string("{\"entries\": [") + ok + "]}",
      std::string("[") + ok + ", 5]",
      "",
      std::string("[") + ok + "] ]",
  };
  for (const auto& content : contents) {
    write_file(path(), content);
    auto read = read_recent_list(store_);
    ASSERT_FALSE(read) << content;
    EXPECT_TRUE(read.error().is_corrupt()) << content;
    auto recorded = record_recent_report(store_, entry("/new"));
    ASSERT_FALSE(recorded) << content;
    EXPECT_TRUE(recorded.error().is_corrupt());
    EXPECT_EQ(recorded.error().display(), path().string() + " is not valid");
    EXPECT_FALSE(forget_recent_entries_locked(store_, "/a", std::nullopt));
    EXPECT_EQ(read_file(path()), content);
  }
}

TEST_F(RecentList, ClearingAndQuarantineDealWithAnInvalidFile) {
  write_file(path(), "not json");
  ASSERT_TRUE(quarantine_recent_list(store_));
  EXPECT_EQ(read_file(dir_ / "recent.corrupt"), "not json");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(quarantine_recent_list(store_));  // nothing left to move: no error
  ASSERT_TRUE(record_recent_report(store_, entry("/a")));
  EXPECT_EQ(paths_of(list()), std::vector<std::string>{"/a"});

  write_file(path(), "[5]");
  ASSERT_TRUE(clear_recent_list(store_));
  EXPECT_EQ(read_file(path()), "[]");
}

TEST_F(RecentList, APathThatIsNotUtf8CannotBeWrittenAndTheListStays) {
  ASSERT_TRUE(record_recent_report(store_, entry("/a")));
  const std::string before = read_file(path());
  auto r = record_recent_report(store_, entry("/bad\xff.xhtml"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().source_text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(test_support::dir_entries(dir_.path()), std::vector<std::string>{"recent.json"});
}

// ---------------------------------------------------------------------------------------------------------
// Recording and forgetting

TEST_F(RecentList, RecordingPutsTheReportFirstOnceAndFromAMissingFile) {
  ASSERT_TRUE(record_recent_report(store_, entry("/a")));
  EXPECT_EQ(paths_of(list()), std::vector<std::string>{"/a"});
  ASSERT_TRUE(record_recent_report(store_, entry("/b")));
  ASSERT_TRUE(record_recent_report(store_, entry("/c")));
  ASSERT_TRUE(record_recent_report(store_, entry("/a", std::nullopt, "New title", at(kT0 + 9))));
  const auto l = list();
  EXPECT_EQ(paths_of(l), (std::vector<std::string>{"/a", "/c", "/b"}));
  EXPECT_EQ(l[0].title, "New title");
  EXPECT_EQ(l[0].opened_at, at(kT0 + 9));
}

TEST_F(RecentList, TheChosenReportTellsReportsOfOneFileApart) {
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip", "A")));
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip", "B")));
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip")));
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip", "A", "again")));
  const auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].identity.chosen_report, "A");
  EXPECT_EQ(l[0].title, "again");
  EXPECT_EQ(l[1].identity.chosen_report, std::nullopt);
  EXPECT_EQ(l[2].identity.chosen_report, "B");
}

TEST(SamePath, LinuxPathsAreComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/u/r.xhtml", "/home/u/r.xhtml", true},
      {"/home//u///r.xhtml", "/home/u/r.xhtml", true},
      {"/home/u/dir/", "/home/u/dir", true},
      {"/home/./u/./r.xhtml", "/home/u/r.xhtml", true},
      {"/./home/u", "/home/u", true},
      {"a/./b/.", "a/b", true},
      {"./a", "./a", true},
      {"./a", "a", false},  // a leading "." counts
      {"/home/u/../u/r.xhtml", "/home/u/r.xhtml", false},
      {"/home/U/r.xhtml", "/home/u/r.xhtml", false},
      {"/home/u\\r.xhtml", "/home/u/r.xhtml", false},  // "\" is an ordinary character here
      {"/a", "a", false},
      {"", "", true},
      {"/", "//", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(RecentList, AnotherSpellingOfTheSamePathIsTheSameReport) {
  ASSERT_TRUE(record_recent_report(store_, entry("/home/u/r.xhtml")));
  ASSERT_TRUE(record_recent_report(store_, entry("/home//u/./r.xhtml", std::nullopt, "again")));
  const auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].path, "/home//u/./r.xhtml");  // the new entry is kept as given
}

TEST_F(RecentList, AtMostFiftyEntriesAfterARecording) {
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(record_recent_report(store_, entry("/r" + std::to_string(i))));
  auto l = list();
  ASSERT_EQ(l.size(), 50u);
  EXPECT_EQ(l.front().path, "/r50");
  EXPECT_EQ(l.back().path, "/r1");  // the oldest, /r0, was pushed out

  // A longer list written by hand keeps its first 49 after the next recording.
  std::string text = "[";
  for (int i = 0; i < 70; ++i)
    text += std::string(i ? "," : "") + R"({"path": "/h)" + std::to_string(i) +
            R"(", "title": "t", "opened_at": "2024-05-01T12:00:00Z", "identity": ["r", null]})";
  write_file(path(), text + "]");
  ASSERT_TRUE(forget_recent_entries_locked(store_, "/h69", std::nullopt));
  EXPECT_EQ(list().size(), 69u);  // forgetting does not cut
  ASSERT_TRUE(record_recent_report(store_, entry("/new")));
  l = list();
  ASSERT_EQ(l.size(), 50u);
  EXPECT_EQ(l[0].path, "/new");
  EXPECT_EQ(l[1].path, "/h0");
  EXPECT_EQ(l[49].path, "/h48");
}

TEST_F(RecentList, TitlesAreCutToTwoHundredCharacters) {
  const std::string e_acute = "\xC3\xA9";
  std::string two_hundred_letters;
  for (int i = 0; i < 200; ++i) two_hundred_letters += e_acute;
  struct Case {
    std::string title;
    std::string stored;
  };
  const Case cases[] = {
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(200, 'x'), std::string(200, 'x')},
      {two_hundred_letters, two_hundred_letters},
      {two_hundred_letters + e_acute + "tail", two_hundred_letters},
      {"\xF0\x9F\x93\x8A" + std::string(199, 'y') + "z", "\xF0\x9F\x93\x8A" + std::string(199, 'y')},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(record_recent_report(store_, entry("/a", std::nullopt, c.title)));
    EXPECT_EQ(list().front().title, c.stored);
  }
}

TEST_F(RecentList, ForgettingRemovesTheReportAndRewritesTheListOtherwise) {
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip", "A")));
  ASSERT_TRUE(record_recent_report(store_, entry("/p.zip", "B")));
  ASSERT_TRUE(forget_recent_entries_locked(store_, "/p.zip", "A"));
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].identity.chosen_report, "B");

  const std::string before = read_file(path());
  write_file(path(), R"([["/p.zip", "T", "2024-05-01T12:00:00Z", ["rh", "B"]]])");
  ASSERT_TRUE(forget_recent_entries_locked(store_, "/other", std::nullopt));
  EXPECT_EQ(read_file(path()), before);  // the array form rewritten in the object form
  EXPECT_EQ(list()[0].identity.chosen_report, "B");

  ASSERT_TRUE(forget_recent_entries_locked(store_, "/absent", std::nullopt));
  JsonStateFile fresh(dir_ / "other-recent.json");
  ASSERT_TRUE(forget_recent_entries_locked(fresh, "/absent", std::nullopt));
  EXPECT_EQ(read_file(dir_ / "other-recent.json"), "[]");
}

TEST_F(RecentList, ConcurrentRecordingsLoseNoEntry) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;  // 48 reports: all fit
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        if (!record_recent_report(store_, entry("/t" + std::to_string(t) + "/r" + std::to_string(i))))
          ++failures;
        if (!read_recent_list(store_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(list().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qen::stores
