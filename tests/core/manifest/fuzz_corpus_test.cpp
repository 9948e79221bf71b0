// Replays the seed corpus of the minisign fuzz target through the body the fuzzer runs.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/manifest/choice.h"
#include "core/manifest/fuzz/fuzz_entries.h"
#include "core/manifest/minisign.h"
#include "tests/support/fuzz_corpus/fuzz_corpus.h"

namespace qen::manifest::fuzz {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
const fs::path kCorpus = fs::path(QEN_MANIFEST_FUZZ_CORPUS_DIR) / "minisign";

TEST(MinisignFuzzCorpus, Minisign) { test_support::replay_corpus(kCorpus, minisign_texts); }

TEST(MinisignFuzzCorpus, SeedsReachTheSuccessPaths) {
  EXPECT_TRUE(parse_minisign_signature(read_file(kCorpus / "prehashed.minisig")));
  EXPECT_TRUE(parse_minisign_signature(read_file(kCorpus / "crlf.minisig")));
  EXPECT_EQ(parse_minisign_signature(read_file(kCorpus / "legacy.minisig"))->algorithm,
            SignatureAlgorithm::Legacy);
  EXPECT_TRUE(parse_manifest_key(KeyRole::Current, builtin_key_line(read_file(kCorpus / "public_key.pub"))));
}

// Inputs that break the round trips if the readers or writers drift apart.
TEST(MinisignFuzzCorpus, HandPickedInputs) {
  for (std::string input :
       {std::string("untrusted comment: a\nQUJD\ntrusted comment: \n\n"), std::string("\n\n\n\n"),
        std::string("x\r\n"
                    "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"),
        std::string("QR=="), std::string(200, '=')}) {
    EXPECT_TRUE(minisign_texts(input)) << input;
  }
}

}  // namespace
}  // namespace qen::manifest::fuzz
