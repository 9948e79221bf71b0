// Replays the seed corpus of the inspector's fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/fuzz/fuzz_entries.h"
#include "archive/inspect.h"
#include "tests/support/fuzz_corpus/fuzz_corpus.h"

namespace qen::archive::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QEN_ARCHIVE_FUZZ_CORPUS_DIR) / "inspect_archive";

TEST(FuzzCorpus, InspectArchive) { test_support::replay_corpus(kCorpus, inspect_archive_bytes); }

TEST(FuzzCorpus, SeedsReachTheNormalisation) {
  for (const char* seed : {"plain", "zip64", "data_descriptors", "dos_made", "unicode_names"})
    EXPECT_TRUE(inspect_archive({}, kCorpus / seed)) << seed;
}

}  // namespace
}  // namespace qen::archive::fuzz
