// Inspection: the entries it keeps and the limits it holds archives to, declared and measured.
// (Every kind of hostile archive is refused through the job's input step in tests/core/job_input.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/inspect.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::archive {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::test_archive;
using test_support::write_file;

constexpr std::uint64_t kText = 927;  // the size of the builder's TEXT

std::vector<std::string> names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::optional<ArchiveProblem> problem(const ArchiveLimits& limits, const std::filesystem::path& path) {
  auto r = inspect_archive(limits, path);
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().kind(), InputError::Kind::Invalid) << r.error().debug();
  return r.error().problem();
}

TEST(InspectArchive, KeepsTheFilesInArchiveOrderWithoutDirectories) {
  auto entries = inspect_archive({}, test_archive("plain"));
  ASSERT_TRUE(entries) << entries.error().debug();
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"reports/report.html", "reports/style.css",
                                                       "META-INF/reportPackage.json"}));
  // Indices are positions in the reader's list, which includes the directory entry at 0.
  EXPECT_EQ((*entries)[0], (ArchiveEntry{"reports/report.html", 1, kText}));
  EXPECT_EQ((*entries)[1].size, 6u);
  EXPECT_EQ((*entries)[2].index, 3u);
}

TEST(InspectArchive, DecodesNames) {
  auto python = inspect_archive({}, test_archive("unicode_names"));
  ASSERT_TRUE(python) << python.error().debug();
  EXPECT_EQ(names(*python)[0], "rapport/jaarrekening-\u00e9\u00e8.html");
  EXPECT_EQ(names(*python)[1], "\u65e5\u672c/\u5831\u544a.html");
  // Info-ZIP's Unicode path field.
  auto infozip = inspect_archive({}, test_archive("infozip_unicode"));
  ASSERT_TRUE(infozip) << infozip.error().debug();
  EXPECT_EQ(names(*infozip), std::vector<std::string>{"caf\u00e9/r\u00e9sum\u00e9.html"});
}

TEST(InspectArchive, ReadsOrdinaryArchives) {
  struct Case {
    const char* archive;
    std::size_t files;
  };
  for (const auto& c :
       {Case{"stored_and_deflated", 3}, Case{"zip64", 2}, Case{"data_descriptors", 2}, Case{"infozip", 3},
        Case{"infozip_streamed", 1}, Case{"dos_made", 2}, Case{"with_comment", 1}, Case{"xbri_package", 2},
        Case{"dir_and_file_below", 1}, Case{"empty_archive", 0}, Case{"only_directories", 0}}) {
    auto entries = inspect_archive({}, test_archive(c.archive));
    ASSERT_TRUE(entries) << c.archive << ": " << entries.error().debug();
    EXPECT_EQ(entries->size(), c.files) << c.archive;
  }
}

TEST(InspectArchive, RealPackages) {
  const std::filesystem::path samples = "/work/shared/samples";
  if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no sample folder at " << samples;
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(samples)) {
    if (e.path().extension() != ".zip") continue;
    ++seen;
    auto entries = inspect_archive({}, e.path());
    ASSERT_TRUE(entries) << e.path() << ": " << entries.error().debug();
    EXPECT_FALSE(entries->empty()) << e.path();
  }
  if (seen == 0) GTEST_SKIP() << "no sample archives in " << samples;
}

TEST(InspectArchive, EntryCountLimit) {
  // Four records (a directory among them).
  const auto path = test_archive("plain");
  EXPECT_EQ(problem({.max_entries = 4}, path), std::nullopt);
  EXPECT_EQ(problem({.max_entries = 3}, path), ArchiveProblem::TooManyEntries);
  EXPECT_EQ(problem({.max_entries = 0}, test_archive("empty_archive")), std::nullopt);
}

TEST(InspectArchive, DeclaredTotalLimit) {
  // 927 stored + 927 deflated + 0.
  const auto path = test_archive("stored_and_deflated");
  EXPECT_EQ(problem({.max_total_bytes = 2 * kText}, path), std::nullopt);
  EXPECT_EQ(problem({.max_total_bytes = 2 * kText - 1}, path), ArchiveProblem::TooLarge);
  // A directory's declared size counts for nothing, nor does an empty archive's.
  EXPECT_EQ(problem({.max_total_bytes = 0}, test_archive("only_directories")), std::nullopt);
}

TEST(InspectArchive, DeclaredRatioLimit) {
  // 1,000 bytes of text, deflated to a few dozen bytes.
  const auto path = test_archive("declares_much_larger");
  EXPECT_EQ(problem({}, path), ArchiveProblem::RatioTooHigh);  // declares 200,000
  EXPECT_EQ(problem({.max_ratio = 1}, test_archive("stored_and_deflated")), ArchiveProblem::RatioTooHigh);
  EXPECT_EQ(problem({.max_ratio = 2}, test_archive("stored_and_deflated")), std::nullopt);
  // Empty files declare nothing: no ratio to exceed.
  EXPECT_EQ(problem({.max_ratio = 0}, test_archive("entries_20000")), std::nullopt);
}

TEST(InspectArchive, MeasuredLimits) {
  // Declares 1,000 bytes; inflates to 30 MiB from an archive of about 30 KB.
  const auto path = test_archive("measured_bomb");
  EXPECT_EQ(problem({}, path), ArchiveProblem::RatioTooHigh);
  // Where the total limit is the tighter one, it names the problem.
  EXPECT_EQ(problem({.max_total_bytes = 1 << 20}, path), ArchiveProblem::TooLarge);
  // The budget is shared by all entries: 2 MiB honestly declared, then 2 MiB declared as 1,000 bytes.
  const auto two = test_archive("honest_then_lying");
  EXPECT_EQ(problem({.max_total_bytes = 3 << 20, .max_ratio = 10000}, two), ArchiveProblem::TooLarge);
  // Within the budget, data that does not match its declared size is damaged.
  EXPECT_EQ(problem({.max_total_bytes = 5 << 20, .max_ratio = 10000}, two), ArchiveProblem::Malformed);
}

TEST(InspectArchive, AFailedChecksumIsMalformed) {
  // The reader's own check of inflated data, and the check of an empty entry, which the reader skips.
  for (const char* name : {"crc_mismatch", "empty_entry_crc"})
    EXPECT_EQ(problem({}, test_archive(name)), ArchiveProblem::Malformed) << name;
  // Empty entries with the CRC-32 of no bytes read as they are.
  auto empties = inspect_archive({}, test_archive("entries_20000"));
  ASSERT_TRUE(empties) << empties.error().debug();
  EXPECT_EQ(empties->size(), 20000u);
}

TEST(InspectArchive, DataBeforeTheArchiveIsMalformed) {
  // A stub in front, with the offsets left as they were or moved past it (Info-ZIP's -A); two archives
  // one after the other.
  for (const char* name :
       {"self_extractor", "self_extractor_adjusted", "concatenated", "concatenated_adjusted"})
    EXPECT_EQ(problem({}, test_archive(name)), ArchiveProblem::Malformed) << name;
}

TEST(InspectArchive, EndRecordsInTheCommentArePassedOver) {
  // The archive comment holds something that looks like an end record; whether it names no central
  // directory or the real one, the archive reads as itself.
  const std::string plain = read_file(test_archive("plain"));
  const std::string real = plain.substr(plain.size() - 22);
  auto expected = inspect_archive({}, test_archive("plain"));
  ASSERT_TRUE(expected);
  TempDir dir;
  std::string garbage = real;
  garbage[12] = 10;  // a directory of 10 bytes right in front of it: no records there
  for (const std::string& fake : {garbage, real}) {
    std::string bytes = plain;
    bytes[bytes.size() - 2] = static_cast<char>(fake.size() + 4);  // the real comment holds the fake
    bytes += "pad!" + fake;
    write_file(dir / "commented.zip", bytes);
    auto entries = inspect_archive({}, dir / "commented.zip");
    ASSERT_TRUE(entries) << entries.error().debug();
    EXPECT_EQ(*entries, *expected);
  }
}

TEST(InspectArchive, FilesThatCannotBeOpenedAreIoErrors) {
  TempDir dir;
  auto missing = inspect_archive({}, dir / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), InputError::Kind::Io);
  auto directory = inspect_archive({}, dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), InputError::invalid(ArchiveProblem::NotARegularFile));
}

}  // namespace
}  // namespace qen::archive
