// Replays the seed corpus of the URL parser's fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fuzz_corpus/fuzz_corpus.h"
#include "url/fuzz/fuzz_entries.h"
#include "url/url.h"

namespace qen::url::fuzz {
namespace {

const std::filesystem::path kCorpus = QEN_URL_FUZZ_CORPUS;

TEST(UrlFuzzCorpus, EverySeedKeepsTheInvariants) { test_support::replay_corpus(kCorpus, url); }

TEST(UrlFuzzCorpus, SeedsReachTheParsersSuccessPaths) {
  for (const char* seed : {"https_full", "idna", "ipv4_forms", "ipv6", "file", "opaque", "non_special"}) {
    EXPECT_TRUE(parse(test_support::read_file(kCorpus / seed))) << seed;
  }
  EXPECT_TRUE(parse_host(test_support::read_file(kCorpus / "bare_host")));
}

}  // namespace
}  // namespace qen::url::fuzz
