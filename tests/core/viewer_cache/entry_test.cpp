/*
 * Pins down how a cache entry is named, when it may serve a request, and how its metadata survives
 * on disk. The name and matching tests work on values alone. The file tests give each test a
 * temporary directory that acts as one entry directory, then either write an EntryMeta and inspect
 * the bytes, or write JSON by hand and read it back. Literal expected names and JSON text make a
 * change of format fail here, even when the writer and the reader change together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/viewer_cache/entry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/utc_time.h"

namespace qen::viewer_cache {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Has the 64-character length of a SHA-256 in hex; the tests use it wherever the content digest
// must stay equal.
const std::string kSha(64, '0');

CacheKeyBase base_of(std::string sha, std::string report, std::string version) {
  return CacheKeyBase{std::move(sha), std::move(report), std::move(version)};
}

using test_support::at;

// ---------------------------------------------------------------------------------------------------------
// Keys and names

TEST(EntryKeyHex, IsTheFirstHalfOfTheDigestOfTheThreeTextsEachEndedByAZeroByte) {
  // The expected name is a fixed literal of 32 hex digits, half of the 64 in a full SHA-256. A
  // change to the order of the texts, their terminators or the cut would change it.
  EXPECT_EQ(entry_key_hex(base_of(kSha, "reports/annual.xhtml", "1.2.3")),
            "763144342293dc4785ca54d77f63f261");
  EXPECT_EQ(entry_key_hex(base_of("", "", "")), "709e80c88487a2411e1ee4dfb9f22a86");
}

TEST(EntryKeyHex, TheZeroBytesKeepTheTextsApart) {
  // Simply joined, both triples would give "abc1.0.0" and so share one name; the zero byte after
  // each text keeps "ab", "c" different from "a", "bc".
  EXPECT_NE(entry_key_hex(base_of("ab", "c", "1.0.0")), entry_key_hex(base_of("a", "bc", "1.0.0")));
  // Only the version differs here, so viewers of the same report made by two versions get separate
  // names.
  EXPECT_NE(entry_key_hex(base_of(kSha, "r", "1.0.0")), entry_key_hex(base_of(kSha, "r", "1.0.1")));
}

TEST(EntryJsonPath, NamesTheMetadataFileOfTheEntryDirectory) {
  EXPECT_EQ(entry_json_path("/cache", "abc-def")->path(), fs::path("/cache/abc-def/entry.json"));
}

// ---------------------------------------------------------------------------------------------------------
// Matching

TEST(EntryMatchesKey, EveryRecordedSetMustBeInTheRequestWithAnIdenticalList) {
  const KeySets request{{"ifrs", {"h1", "h2"}}, {"nl-gaap", {"h3"}}};
  struct Case {
    const char* name;
    KeySets entry_sets;
    bool matches;
  };
  // The rule is one-sided: the request may hold sets the entry never recorded, as with "nl-gaap"
  // in the second case, but not the other way round. The last case fails although the list of
  // "other" is empty, because the set id itself must be in the request. Lists compare element by
  // element, so order and length count.
  const Case cases[] = {
      {"no sets match every request", {}, true},
      {"fewer sets than the request", {{"ifrs", {"h1", "h2"}}}, true},
      {"all sets equal", request, true},
      {"another hash", {{"ifrs", {"h1", "hX"}}}, false},
      {"another order", {{"ifrs", {"h2", "h1"}}}, false},
      {"one hash more", {{"ifrs", {"h1", "h2", "h4"}}}, false},
      {"one hash fewer", {{"ifrs", {"h1"}}}, false},
      {"a set the request lacks", {{"ifrs", {"h1", "h2"}}, {"other", {}}}, false},
  };
  const auto base = base_of(kSha, "r.xhtml", "1.0.0");
  for (const auto& c : cases) {
    EntryMeta meta;
    meta.key = CacheKey{base, c.entry_sets};
    EXPECT_EQ(entry_matches_key(meta, base, request), c.matches) << c.name;
  }
}

TEST(EntryMatchesKey, TheBaseMustBeEqualInAllThreeTexts) {
  EntryMeta meta;
  meta.key.base = base_of(kSha, "r.xhtml", "1.0.0");
  // Both sides have no sets, so the base alone decides the outcome of all four checks.
  EXPECT_TRUE(entry_matches_key(meta, base_of(kSha, "r.xhtml", "1.0.0"), {}));
  EXPECT_FALSE(entry_matches_key(meta, base_of(std::string(64, '1'), "r.xhtml", "1.0.0"), {}));
  EXPECT_FALSE(entry_matches_key(meta, base_of(kSha, "R.xhtml", "1.0.0"), {}));
  EXPECT_FALSE(entry_matches_key(meta, base_of(kSha, "r.xhtml", "1.0.1"), {}));
}

// ---------------------------------------------------------------------------------------------------------
// "entry.json"

class EntryFile : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "entry.json"; }
  // Has three outcomes: an error, a successful read without a value when there is no file, and the
  // metadata. Callers therefore test the outer result before the inner one.
  std::expected<std::optional<EntryMeta>, state_files::StateFileError> read() const {
    // The temporary directory itself plays the entry directory, so this is the same file that
    // path() names.
    return read_entry_meta_file(*entry_json_path(dir_.path(), ""));
  }
  TempDir dir_{"qen-entry-test"};
};

TEST_F(EntryFile, ExactBytesAsWritten) {
  EntryMeta meta;
  meta.key.base = base_of(kSha, "reports/annual.xhtml", "1.2.3");
  // Given in reverse on purpose: the file lists "ifrs" before "nl-gaap", so set ids are written
  // sorted, while the hashes within a set keep their order.
  meta.key.sets = {{"nl-gaap", {}}, {"ifrs", {"aa", "bb"}}};
  meta.title = "Jaarverslag 2024";
  meta.completeness = Completeness::Partial;
  meta.last_opened = at(1714564800, 500'000'000);
  meta.size = 12345;
  ASSERT_TRUE(write_entry_meta_file(*entry_json_path(dir_.path(), ""), meta));
  // Compares the whole text, so indentation, member order and the absence of a final newline are
  // all part of the format.
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"key\": {\n"
            "    \"base\": {\n"
            "      \"content_sha256\": \"" +
                kSha +
                "\",\n"
                "      \"report_path\": \"reports/annual.xhtml\",\n"
                "      \"app_version\": \"1.2.3\"\n"
                "    },\n"
                "    \"sets\": {\n"
                "      \"ifrs\": [\n"
                "        \"aa\",\n"
                "        \"bb\"\n"
                "      ],\n"
                "      \"nl-gaap\": []\n"
                "    }\n"
                "  },\n"
                "  \"title\": \"Jaarverslag 2024\",\n"
                "  \"completeness\": \"partial\",\n"
                "  \"last_opened\": \"2024-05-01T12:00:00.500Z\",\n"
                "  \"size\": 12345\n"
                "}");
  EXPECT_EQ(*read(), meta);
}

TEST_F(EntryFile, EmptySetsAndTheFractionOfLastOpened) {
  struct Case {
    std::uint32_t nanos;
    const char* written;
  };
  // The fraction is written with none, three, six or nine digits, the shortest group that loses
  // nothing: 250'000'000 ns gives ".250", while one nanosecond more needs all nine digits.
  const Case cases[] = {{0, "2024-05-01T12:00:00Z"},
                        {250'000'000, "2024-05-01T12:00:00.250Z"},
                        {250'001'000, "2024-05-01T12:00:00.250001Z"},
                        {250'000'001, "2024-05-01T12:00:00.250000001Z"}};
  for (const auto& c : cases) {
    EntryMeta meta;
    meta.last_opened = at(1714564800, c.nanos);
    ASSERT_TRUE(write_entry_meta_file(*entry_json_path(dir_.path(), ""), meta));
    const auto text = read_file(path());
    EXPECT_NE(text.find("\"sets\": {}"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"last_opened\": \"") + c.written + "\""), std::string::npos) << text;
    // Reading back must restore the exact nanoseconds, not just a time that prints alike.
    EXPECT_EQ((*read())->last_opened, meta.last_opened);
  }
}

// Builds an otherwise valid file with a fixed key. `members` goes straight after the key object,
// so it must start with a comma.
std::string meta_text(std::string_view members) {
  return "{\"key\": {\"base\": {\"content_sha256\": \"s\", \"report_path\": \"r\", \"app_version\": "
         "\"1.0.0\"},"
         " \"sets\": {\"a\": [\"x\"]}}" +
         std::string(members) + "}";
}

TEST_F(EntryFile, AbsentTitleAndCompletenessReadAsEmptyAndComplete) {
  write_file(path(), meta_text(R"(, "last_opened": "2024-05-01T12:00:00Z", "size": 7)"));
  auto meta = read();
  ASSERT_TRUE(meta && *meta) << (meta ? "" : meta.error().debug());
  EXPECT_EQ((*meta)->title, "");
  EXPECT_EQ((*meta)->completeness, Completeness::Complete);
  EXPECT_EQ((*meta)->size, 7u);
  EXPECT_EQ((*meta)->key.sets, (KeySets{{"a", {"x"}}}));
}

TEST_F(EntryFile, AnOffsetIsConvertedToUtc) {
  write_file(path(), meta_text(R"(, "last_opened": "2024-05-01T13:00:00+01:00", "size": 7)"));
  // 13:00 at +01:00 is 12:00 UTC, the same instant as 1714564800.
  EXPECT_EQ((*read())->last_opened, at(1714564800));
}

TEST_F(EntryFile, AnUnknownKeyIsReadOverAndDroppedAtTheNextWrite) {
  // The extra member holds an object with an array inside, so the reader has to skip a whole
  // nested value, not just a scalar.
  write_file(path(),
             meta_text(R"(, "last_opened": "2024-05-01T12:00:00Z", "size": 7, "extra": {"deep": [1]})"));
  auto meta = read();
  ASSERT_TRUE(meta && *meta);
  // The file is rewritten from the EntryMeta alone, which is why a member the reader passed over
  // cannot come back.
  ASSERT_TRUE(write_entry_meta_file(*entry_json_path(dir_.path(), ""), **meta));
  EXPECT_EQ(read_file(path()).find("extra"), std::string::npos);
}

TEST_F(EntryFile, InvalidContentIsCorrupt) {
  // A valid time shared by the cases that test something else, so that each text is rejected for
  // its own defect only.
  const char* ok_time = R"("last_opened": "2024-05-01T12:00:00Z")";
  struct Case {
    const char* name;
    std::string text;
  };
  // Some cases sit just past a limit: 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit size can hold. A null title is corrupt although an absent one is accepted, and an empty
  // file is corrupt although a missing one is not.
  const Case cases[] = {
      {"completeness in another case",
       meta_text(std::string(", ") + ok_time + R"(, "size": 1, "completeness": "Partial")")},
      {"completeness not a string",
       meta_text(std::string(", ") + ok_time + R"(, "size": 1, "completeness": 1)")},
      {"negative size", meta_text(std::string(", ") + ok_time + R"(, "size": -1)")},
      {"fractional size", meta_text(std::string(", ") + ok_time + R"(, "size": 1.5)")},
      {"size beyond 64 bits", meta_text(std::string(", ") + ok_time + R"(, "size": 18446744073709551616)")},
      {"size missing", meta_text(std::string(", ") + ok_time)},
      {"last_opened missing", meta_text(R"(, "size": 1)")},
      {"last_opened without offset", meta_text(R"(, "last_opened": "2024-05-01T12:00:00", "size": 1)")},
      {"title null", meta_text(std::string(", ") + ok_time + R"(, "size": 1, "title": null)")},
      {"a key twice", meta_text(std::string(", ") + ok_time + R"(, "size": 1, "size": 2)")},
      {"a set id twice",
       R"({"key": {"base": {"content_sha256": "s", "report_path": "r", "app_version": "1"},)"
       R"( "sets": {"a": [], "a": []}}, "last_opened": "2024-05-01T12:00:00Z", "size": 1})"},
      {"a set list with a number",
       R"({"key": {"base": {"content_sha256": "s", "report_path": "r", "app_version": "1"},)"
       R"( "sets": {"a": [1]}}, "last_opened": "2024-05-01T12:00:00Z", "size": 1})"},
      {"sets missing", R"({"key": {"base": {"content_sha256": "s", "report_path": "r", "app_version": "1"}},)"
                       R"( "last_opened": "2024-05-01T12:00:00Z", "size": 1})"},
      {"base without app_version",
       R"({"key": {"base": {"content_sha256": "s", "report_path": "r"}, "sets": {}},)"
       R"( "last_opened": "2024-05-01T12:00:00Z", "size": 1})"},
      {"not an object", "[]"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto meta = read();
    // Must be an ASSERT: error() may not be called on a result that holds a value. The first text
    // wrongly accepted thus ends the test, while a wrong kind of error lets the remaining cases
    // run.
    ASSERT_FALSE(meta) << c.name;
    EXPECT_TRUE(meta.error().is_corrupt()) << c.name;
  }
}

TEST_F(EntryFile, AMissingFileIsNoValue) {
  auto meta = read();
  // A file that is not there counts as a successful read, which lets callers tell an absent entry
  // from a damaged one.
  ASSERT_TRUE(meta);
  EXPECT_FALSE(*meta);
}

}  // namespace
}  // namespace qen::viewer_cache
