// Replays the seed corpus of the request-head reader's fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "egress/proxy/fuzz/fuzz_entries.h"
#include "egress/proxy/request_head.h"
#include "tests/support/fuzz_corpus/fuzz_corpus.h"

namespace qen::proxy::fuzz {
namespace {

const std::filesystem::path kCorpus = QEN_REQUEST_HEAD_FUZZ_CORPUS;

HeadParse seed(const char* name) { return parse_request_head(test_support::read_file(kCorpus / name)); }

TEST(RequestHeadFuzzCorpus, EverySeedKeepsTheInvariants) {
  test_support::replay_corpus(kCorpus, request_head);
}

TEST(RequestHeadFuzzCorpus, SeedsReachHeadsAndEachRefusal) {
  for (const char* name : {"connect", "plain_get", "http10", "utf8_value", "chunked_body"}) {
    EXPECT_TRUE(std::holds_alternative<RequestHead>(seed(name))) << name;
  }
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(seed("incomplete")));
  EXPECT_EQ(std::get<ProxyStatus>(seed("too_many_headers")), ProxyStatus::HeaderFieldsTooLarge);
  EXPECT_EQ(std::get<ProxyStatus>(seed("bad_utf8_value")), ProxyStatus::BadRequest);
  EXPECT_EQ(std::get<ProxyStatus>(seed("bad_version")), ProxyStatus::BadRequest);
  EXPECT_EQ(std::get<ProxyStatus>(seed("garbage")), ProxyStatus::BadRequest);
}

}  // namespace
}  // namespace qen::proxy::fuzz
