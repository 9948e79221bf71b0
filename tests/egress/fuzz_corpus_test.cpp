// Replays the seed corpus of the host checks' fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "egress/fuzz/fuzz_entries.h"
#include "egress/host_check.h"
#include "tests/support/fuzz_corpus/fuzz_corpus.h"

namespace qen::egress::fuzz {
namespace {

const std::filesystem::path kCorpus = QEN_HOST_CHECK_FUZZ_CORPUS;

TEST(HostCheckFuzzCorpus, EverySeedKeepsTheInvariants) { test_support::replay_corpus(kCorpus, host_check); }

TEST(HostCheckFuzzCorpus, SeedsReachAcceptedNamesAndEachRefusal) {
  EXPECT_TRUE(parse_target_host(test_support::read_file(kCorpus / "name")));
  EXPECT_TRUE(parse_target_host(test_support::read_file(kCorpus / "idna_name")));
  EXPECT_EQ(parse_target_host(test_support::read_file(kCorpus / "trailing_dots_address")),
            std::unexpected(HostError::IpLiteral));
  EXPECT_EQ(parse_target_host(test_support::read_file(kCorpus / "localhost")),
            std::unexpected(HostError::Localhost));
  EXPECT_EQ(parse_target_host(test_support::read_file(kCorpus / "bracketed")),
            std::unexpected(HostError::Malformed));
  auto u = url::parse(test_support::read_file(kCorpus / "url"));
  ASSERT_TRUE(u);
  EXPECT_TRUE(check_url_host(*u));
}

}  // namespace
}  // namespace qen::egress::fuzz
