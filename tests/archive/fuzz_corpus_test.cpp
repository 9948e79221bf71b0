// Replays the seed corpus of the inspector's fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/fuzz/fuzz_entries.h"
#include "archive/inspect.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::archive::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QEN_ARCHIVE_FUZZ_CORPUS_DIR) / "inspect_archive";

TEST(FuzzCorpus, InspectArchive) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << kCorpus;
  int seeds = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (!entry.is_regular_file()) continue;
    ++seeds;
    EXPECT_TRUE(inspect_archive_bytes(test_support::read_file(entry.path()))) << entry.path();
  }
  EXPECT_GT(seeds, 0) << "empty corpus " << kCorpus;
}

TEST(FuzzCorpus, SeedsReachTheNormalisation) {
  for (const char* seed : {"plain", "zip64", "data_descriptors", "dos_made", "unicode_names"})
    EXPECT_TRUE(inspect_archive({}, kCorpus / seed)) << seed;
}

}  // namespace
}  // namespace qen::archive::fuzz
