// Replays the seed corpus of the update-texts fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fuzz_corpus/fuzz_corpus.h"
#include "updates/fuzz/fuzz_entries.h"
#include "updates/updater.h"
#include "updates/updater_key.h"

namespace qen::updates::fuzz {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
// The stored seeds go through the fuzz body as a whole, and chosen ones also straight into the
// parsers behind it.
const fs::path kCorpus = fs::path(QEN_SOURCE_DIR) / "updates/fuzz/corpus/feed";

TEST(UpdateTextsFuzzCorpus, Corpus) { test_support::replay_corpus(kCorpus, update_texts); }

// Replay alone does not tell whether a seed parses, since the body accepts malformed input too;
// these checks keep the good seeds good.
TEST(UpdateTextsFuzzCorpus, SeedsReachTheSuccessPaths) {
  auto feed = read_feed(read_file(kCorpus / "feed.json"));
  ASSERT_TRUE(feed) << feed.error().text;
  EXPECT_EQ(feed->version_text, "1.2.0");
  EXPECT_TRUE(read_feed(read_file(kCorpus / "prerelease.json")));
  EXPECT_TRUE(parse_semantic_version(read_file(kCorpus / "semver.txt")));
  EXPECT_TRUE(decode_updater_key(read_file(kCorpus / "pubkey.txt")));
  // The last of two "version" members counts.
  auto duplicate = read_feed(read_file(kCorpus / "duplicate.json"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text, "the update feed's download address is not a URL");
}

TEST(UpdateTextsFuzzCorpus, HandPickedInputs) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, and the bytes
  // ff fe are not valid UTF-8.
  for (std::string input : {std::string("{}"), std::string("[]"), std::string("1.2.3-"), std::string("0.0.0"),
                            std::string("18446744073709551616.0.0"), std::string("\xff\xfe"), std::string("====")}) {
    // True does not mean that the input parsed.
    EXPECT_TRUE(update_texts(input)) << input;
  }
}

}  // namespace
}  // namespace qen::updates::fuzz
