// The report store on a real directory: ids, the file form, reading back only current reports, listing
// that cleans up, the 30-day prune and removing the directory.

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "report/sanitizer.h"
#include "report/store.h"
#include "tests/report/report_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::report {
namespace {

using namespace testing;

contracts::DesktopEvent event_with(std::vector<InputFrame> frames = {}) {
  // The unset arguments of sample_event keep their defaults, so tests built on this helper differ
  // in their stack frames alone. With no argument the stack is empty.
  return testing::sample_event(std::move(frames));
}

// Dereferences the parse result without a check, so the text must be a well-formed id: 32
// lowercase hex digits.
ReportId id_of(std::string_view text) { return *parse_report_id(text); }

// Expected lists mix fixed names with randomly generated ids, so their order cannot be written
// down in the source. Sorting by bytes gives both sides of a comparison the same order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(ReportIds, AreThirtyTwoLowercaseHexDigits) {
  EXPECT_TRUE(parse_report_id(kId));
  // In order: upper case, 31 digits, 33 digits, a two-byte character, nothing, and a letter past
  // f. The fourth has 30 hex digits plus two bytes, so its length of 32 is right and only a check
  // of the characters can refuse it.
  for (const std::string& bad : std::vector<std::string>{"0123456789ABCDEF0123456789abcdef", kId.substr(1),
                                                         kId + "0", "0123456789abcdef0123456789abcd\xc3\xa9",
                                                         "", "g123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(parse_report_id(bad)) << bad;
  }
}

TEST(ReportIds, AreTheBytesInHexadecimalInByteOrder) {
  std::array<std::byte, 16> bytes{};
  // 17 is 0x11, so byte 1 prints as 11, byte 2 as 22 and byte 15 as ff (15 * 17 = 255, which still
  // fits a byte). A changed byte order would show in the text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(static_cast<unsigned char>(i * 17));
  EXPECT_EQ(ReportId::from_bytes(bytes).str(), "00112233445566778899aabbccddeeff");
  std::set<std::string> fresh;
  // The set drops duplicates, so its final size of 100 means that no two generated ids were equal.
  for (int i = 0; i < 100; ++i) {
    const ReportId id = ReportId::generate();
    EXPECT_TRUE(parse_report_id(id.str()));
    fresh.insert(id.str());
  }
  EXPECT_EQ(fresh.size(), 100u);
}

TEST(ReportFileForm, IsPrettyJsonWithoutAFinalLineFeed) {
  // The whole text is compared because the layout is part of the form: sanitizer, created and
  // event in that order, the event's own members sorted by name, and an indent of two spaces.
  auto text = encode_report_file(ReportFile{4, at(kT0), event_with({{"qen::run", 12}})});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"sanitizer\": 4,\n"
            "  \"created\": \"2024-05-01T12:00:00Z\",\n"
            "  \"event\": {\n"
            "    \"appVersion\": \"0.1.12\",\n"
            "    \"errorCode\": \"INTERNAL_ERROR\",\n"
            "    \"kind\": \"crashReport\",\n"
            "    \"os\": {\n"
            "      \"arch\": \"x86_64\",\n"
            "      \"family\": \"linux\",\n"
            "      \"version\": \"6.1.0\"\n"
            "    },\n"
            "    \"schemaVersion\": 1,\n"
            "    \"source\": \"shell\",\n"
            "    \"stack\": [\n"
            "      {\n"
            "        \"function\": \"qen::run\",\n"
            "        \"line\": 12\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // Half a second is printed as .500, while the whole second above has no fraction at all. An
  // empty stack stays on one line as [], and the line feed right after it shows that no member
  // follows.
  auto empty_stack = encode_report_file(ReportFile{4, at(kT0, 500000000), event_with()});
  ASSERT_TRUE(empty_stack);
  EXPECT_NE(empty_stack->find("\"created\": \"2024-05-01T12:00:00.500Z\""), std::string::npos);
  EXPECT_NE(empty_stack->find("\"stack\": []\n"), std::string::npos);
}

class Store : public ::testing::Test {
 protected:
  TempDir root_{"qen-report-store"};
  // Neither roaming nor reports exists at the start, so the first write has to create both levels.
  // It is initialised from root_ and must stay declared after it.
  fs::path dir_ = root_ / "roaming" / "reports";

  // Goes through the real writer, so the file is a current report under an id the store chose.
  // Tests that need damaged content or a fixed name use put instead.
  ReportId write(json::UtcTime created, std::vector<InputFrame> frames = {}) {
    auto id = write_report_file(dir_, event_with(std::move(frames)), created);
    EXPECT_TRUE(id) << id.error().debug();
    return *id;
  }
  // Keeps two outcomes apart: an error is a failure of the file system and fails the test here,
  // while an empty optional means that there is no current report under this id.
  std::optional<StoredReport> read(const ReportId& id) {
    auto r = read_crash_report(dir_, id);
    EXPECT_TRUE(r) << r.error().debug();
    return *r;
  }
  void put(std::string_view name, std::string_view content) {
    // put may run before a report was written, when the directory does not exist yet. Creating one
    // that is already there is not an error.
    fs::create_directories(dir_);
    write_file(dir_ / name, content);
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const auto names = list_report_names(dir_);
    for (const auto& id : *names) out.push_back(id.str());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Store, WritesANewReportAndReadsItBack) {
  const auto event = event_with({{"qen::run", 3}});
  auto id = write_report_file(dir_, event, at(kT0, 1000));
  ASSERT_TRUE(id);
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{id->str() + ".json"});  // no temporary file left
  // The mask removes the set-id and sticky bits before the comparison. What is left must be 0700:
  // full access for the owner, none for group and others.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_file(report_file_path(dir_, *id)), *encode_report_file(ReportFile{4, at(kT0, 1000), event}));
  auto back = read(*id);
  ASSERT_TRUE(back);
  // The time carries 1000 nanoseconds, so equality also shows that a fraction finer than a
  // millisecond survives being written and parsed.
  EXPECT_EQ(*back, (StoredReport{*id, ReportFile{4, at(kT0, 1000), event}}));
}

TEST_F(Store, AWriteThatCannotCreateTheDirectoryIsAnIoError) {
  // A regular file named roaming blocks the parent path, so roaming/reports cannot be made. The
  // error text is fixed and does not contain the path.
  write_file(root_ / "roaming", "a file where the directory should be");
  auto id = write_report_file(dir_, event_with(), at(kT0));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), ReportError::Kind::Io);
  EXPECT_EQ(id.error().message(), "the crash report could not be read or written");
}

TEST_F(Store, ReadsOnlyCurrentReports) {
  const std::string good = *encode_report_file(ReportFile{4, at(kT0), event_with()});
  // Cuts the event value out of the good file so that it can be set into hand-written outer
  // objects. The 9 skips the characters of "event": with its space; the 10 is those 9 plus the
  // last closing brace. The line feed before that brace stays in, which JSON allows as white
  // space.
  const std::string event_json =
      good.substr(good.find("\"event\": ") + 9, good.size() - good.find("\"event\": ") - 10);
  struct Case {
    std::string name;
    std::string content;
    bool read;
  };
  // The outer object tolerates unknown members and white space at the end, but not a repeated
  // member, text after the object, or a sanitizer value that is not the number 4.
  const std::vector<Case> cases{
      {"as written", good, true},
      {"trailing white space", good + "\n\n  ", true},
      {"an extra top-level member",
       "{\"note\": [1], \"sanitizer\": 4, \"created\": \"2024-05-01T12:00:00Z\", \"event\": " + event_json +
           "}",
       true},
      {"empty object", "{}", false},
      {"sanitizer 3",
       "{\"sanitizer\": 3, \"created\": \"2024-05-01T12:00:00Z\", \"event\": " + event_json + "}", false},
      {"sanitizer as text",
       "{\"sanitizer\": \"4\", \"created\": \"2024-05-01T12:00:00Z\", \"event\": " + event_json + "}", false},
      {"repeated member",
       "{\"sanitizer\": 4, \"sanitizer\": 4, \"created\": \"2024-05-01T12:00:00Z\", \"event\": " +
           event_json + "}",
       false},
      {"created not a time", "{\"sanitizer\": 4, \"created\": \"yesterday\", \"event\": " + event_json + "}",
       false},
      {"an extra event member",
       "{\"sanitizer\": 4, \"created\": \"2024-05-01T12:00:00Z\", \"event\": " +
           event_json.substr(0, event_json.size() - 1) + ", \"extra\": 1}}",
       false},
      {"trailing text", good + "x", false},
      {"not JSON", "crash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(kId + ".json", c.content);
    // The same file is overwritten for each case, so the content alone decides. read also expects
    // success, which means that bad content has to come back as absent and not as an error.
    EXPECT_EQ(read(id_of(kId)).has_value(), c.read);
  }
  fs::remove(dir_ / (kId + ".json"));
  EXPECT_FALSE(read(id_of(kId)));
}

TEST_F(Store, ListsOnlyReportNamesAndAnAbsentDirectoryAsEmpty) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(*count_crash_reports(dir_), 0u);
  EXPECT_FALSE(fs::exists(dir_));  // listing creates nothing

  const std::string other = "fedcba9876543210fedcba9876543210";
  // These files hold no valid report and are still listed and counted below: both functions go by
  // the file name and do not open the file.
  put(kId + ".json", "{}");
  put(other + ".json", "{}");
  // Needs a file system that distinguishes case; elsewhere this would overwrite the lowercase file
  // instead of adding a name to be ignored.
  put(kId + ".JSON", "{}");
  put("notes.json", "{}");
  put(".tmpAb12Cd", "{}");
  put("0123456789ABCDEF0123456789ABCDEF.json", "{}");
  put(kId + ".json.tmp", "{}");
  EXPECT_EQ(listed(), sorted({kId, other}));
  EXPECT_EQ(*count_crash_reports(dir_), 2u);
}

TEST_F(Store, LoadingDeletesUnreadableReportsAndSortsOldestFirst) {
  // Written out of time order, so that the result cannot be right by accident. early and middle
  // differ by one nanosecond, which the sort must still see.
  const ReportId late = write(at(kT0 + 60));
  const ReportId early = write(at(kT0));
  const ReportId middle = write(at(kT0, 1));
  put(kId + ".json", "{}");
  // Well formed in every respect except for sanitizer 3. A report from another sanitizer number is
  // deleted just like broken JSON.
  put("fedcba9876543210fedcba9876543210.json",
      std::string(*encode_report_file(ReportFile{3, at(kT0), event_with()})));
  put("notes.json", "{}");
  put(kId + ".JSON", "{}");

  auto loaded = load_crash_reports(dir_);
  ASSERT_TRUE(loaded);
  std::vector<ReportId> ids;
  for (const auto& r : *loaded) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<ReportId>{early, middle, late}));
  // The two files with unreadable content and a report name are gone. notes.json and the .JSON
  // file hold the same content but stay, since cleaning up touches only names that the listing
  // accepts.
  EXPECT_EQ(dir_entries(dir_), sorted({kId + ".JSON", early.str() + ".json", late.str() + ".json",
                                       middle.str() + ".json", "notes.json"}));
}

TEST_F(Store, ReportsOfTheSameTimeKeepTheDirectoryOrder) {
  for (int i = 0; i < 6; ++i) write(at(kT0));
  const auto names = *list_report_names(dir_);
  // With equal times the sort has nothing to compare, so it must be stable. The test relies on two
  // walks over an unchanged directory giving the same order.
  const auto loaded = *load_crash_reports(dir_);
  ASSERT_EQ(loaded.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(loaded[i].id, names[i]);
}

TEST_F(Store, AFileTheSystemCannotReadFailsTheListing) {
  write(at(kT0));
  fs::create_directories(dir_ / (kId + ".json"));  // reading a directory fails with EISDIR
  // A failed read is not taken for a corrupted report: nothing is skipped, and the readable report
  // beside it does not save the call from failing.
  auto loaded = load_crash_reports(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "the crash report could not be read or written");
}

TEST_F(Store, PruningDeletesReportsOlderThanThirtyDays) {
  const std::int64_t now = kT0;
  // The limit is 30 * 86400 = 2592000 seconds. This report is one second past it; the next has
  // 999999999 nanoseconds added and is past it by a single nanosecond. The one at exactly the
  // limit is kept, so the comparison is strict.
  const ReportId older = write(at(now - 2592000 - 1));
  const ReportId a_nanosecond_older = write(at(now - 2592000 - 1, 999999999));
  const ReportId exactly = write(at(now - 2592000));
  const ReportId fresh = write(at(now - 10));
  put(kId + ".json", "{}");  // unreadable: deleted by the listing, not counted
  auto pruned = prune_crash_reports(dir_, at(now));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(listed(), sorted({exactly.str(), fresh.str()}));
  (void)older;
  (void)a_nanosecond_older;
}

TEST_F(Store, RemovingIsIdempotentAndTheDirectoryGoesWithEverythingInIt) {
  const ReportId id = write(at(kT0));
  EXPECT_TRUE(remove_crash_report(dir_, id));
  // The file is already gone here, and in the next call the directory does not exist either. Both
  // count as success, so callers need not check first.
  EXPECT_TRUE(remove_crash_report(dir_, id));
  EXPECT_TRUE(remove_crash_report(root_ / "nowhere", id));
  // Removing the directory is not limited to report names, unlike the cleaning done by a listing:
  // this foreign file goes too.
  put("notes.txt", "keep?");
  write(at(kT0));
  EXPECT_TRUE(remove_reports_dir(dir_));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(remove_reports_dir(dir_));
}

}  // namespace
}  // namespace qen::report
