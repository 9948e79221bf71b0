// The manifest store on disk: what is written, what a damaged or unreadable file gives, and how the
// service's last choice is merged with what was read.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "contracts/json/reader.h"
#include "core/manifest/minisign.h"
#include "core/manifest/store.h"
#include "crypto/base64.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Planted, saved and merged manifest state is checked here against a store in a fresh temporary
// directory. The paths of the pair file and the ratchet file are spelled out beside the store, so
// that a test can write, read or block either file without going through it. Saves are compared
// with exact file text, while loads end in one of three ways: a state, a state marked as damaged,
// or an I/O error naming the path. The merge test needs no files and works on values alone.
class Store : public ::testing::Test {
 protected:
  // Must stay the first member: the store and both paths below are initialised from dir.path().
  TempDir dir;
  ManifestStore store = manifest_store_new(dir.path());
  fs::path pair_path = dir.path() / "manifest.signed.json";
  fs::path ratchet_path = dir.path() / "ratchet.json";
  // Bytes that are not UTF-8 survive: they are stored as Base64.
  ManifestCandidate candidate{std::string("{\"x\": 1}\n\xff\x00", 11), "untrusted comment: c\nAAAA\n"};
};

TEST_F(Store, NoFilesGiveNothingAndNoDamage) {
  auto s = load_stored_manifest(store);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->stored);
  EXPECT_TRUE(s->revoked.empty());
  EXPECT_FALSE(s->store_damaged);
  EXPECT_TRUE(fs::is_empty(dir.path()));  // loading creates nothing
}

TEST_F(Store, SavedFilesReadBackAndHaveTheirForm) {
  // The ids go in as b, a and are expected as a, b, so the file text does not depend on the order
  // the caller used.
  ASSERT_TRUE(save_stored_manifest(store, candidate, {"b-key=", "a-key="}));
  EXPECT_EQ(read_file(pair_path), "{\n  \"manifest_base64\": \"" + crypto::encode_base64(candidate.bytes) +
                                      "\",\n  \"signature\": \"untrusted comment: c\\nAAAA\\n\"\n}");
  EXPECT_EQ(read_file(ratchet_path), "[\n  \"a-key=\",\n  \"b-key=\"\n]");

  auto s = load_stored_manifest(store);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->stored);
  // Covers all 11 bytes of the fixture's candidate, including 0xff and the final zero byte, which
  // counts because the string was built with an explicit length.
  EXPECT_EQ(*s->stored, candidate);
  EXPECT_EQ(s->revoked, (RevokedKeys{"a-key=", "b-key="}));
  EXPECT_FALSE(s->store_damaged);

  // A save replaces the ratchet and does not add to it: the two ids written above are gone. A
  // caller that wants to keep older revocations has to merge them in before saving.
  ASSERT_TRUE(save_stored_manifest(store, candidate, {}));
  EXPECT_EQ(read_file(ratchet_path), "[]");
}

TEST_F(Store, InvalidContentIsDamageNotAnError) {
  // QUJD is the Base64 of the three bytes ABC, so this pair is whole without padding.
  const std::string good_pair = "{\"manifest_base64\": \"QUJD\", \"signature\": \"s\"}";
  struct Case {
    const char* name;
    // An empty optional means the file is not written at all, which is not damage by itself.
    std::optional<std::string> pair;
    std::optional<std::string> ratchet;
    bool stored;  // a stored candidate is offered
    std::size_t revoked;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"an empty object", "{}", std::nullopt, false, 0, true},
      {"not JSON", "manifest", std::nullopt, false, 0, true},
      {"an array", "[\"QUJD\", \"s\"]", std::nullopt, false, 0, true},
      {"Base64 without its padding", "{\"manifest_base64\": \"QQ\", \"signature\": \"s\"}", std::nullopt,
       false, 0, true},
      {"a member that is not a string", "{\"manifest_base64\": \"QUJD\", \"signature\": 5}", std::nullopt,
       false, 0, true},
      {"a repeated member", "{\"manifest_base64\": \"QUJD\", \"signature\": \"s\", \"signature\": \"s\"}",
       std::nullopt, false, 0, true},
      {"an extra member is ignored", "{\"manifest_base64\": \"QUJD\", \"signature\": \"s\", \"future\": [1]}",
       std::nullopt, true, 0, false},
      {"a ratchet with a number", good_pair, "[\"k=\", 5]", true, 0, true},
      {"a ratchet that is an object", good_pair, "{}", true, 0, true},
      {"a ratchet listing an id twice", good_pair, "[\"k=\", \"j=\", \"k=\"]", true, 2, false},
      {"both damaged", "{", "[", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so both files are removed first; otherwise a case without a
    // ratchet would load the previous one. Removing a file that is not there is no error.
    fs::remove(pair_path);
    fs::remove(ratchet_path);
    if (c.pair) write_file(pair_path, *c.pair);
    if (c.ratchet) write_file(ratchet_path, *c.ratchet);
    auto s = load_stored_manifest(store);
    ASSERT_TRUE(s) << s.error().debug();
    EXPECT_EQ(s->stored.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(*s->stored, (ManifestCandidate{"ABC", "s"}));
    }
    // One bad entry discards the whole list: ["k=", 5] gives 0 ids, not 1. A repeated id is merely
    // folded, so k, j, k gives 2 and no damage.
    EXPECT_EQ(s->revoked.size(), c.revoked);
    EXPECT_EQ(s->store_damaged, c.damaged);
  }
}

TEST_F(Store, TheReaderNamesTheRecord) {
  auto r = deserialize_stored_pair(*json::parse("[]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid type: sequence, expected struct StoredPair");
  auto missing = deserialize_stored_pair(*json::parse("{\"signature\": \"s\"}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `manifest_base64`");
}

TEST_F(Store, AFileThatCannotBeReadFailsTheLoad) {
  write_file(pair_path, "{\"manifest_base64\": \"QUJD\", \"signature\": \"s\"}");
  // A directory in the file's place cannot be read as a file even by root, whom permission bits
  // would not stop.
  fs::create_directories(ratchet_path / "in-the-way");  // the pair reads, the ratchet cannot
  auto s = load_stored_manifest(store);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_io());
  EXPECT_EQ(s.error().display(), "could not read or write " + ratchet_path.string());

  fs::remove_all(ratchet_path);
  fs::remove(pair_path);
  fs::create_directories(pair_path / "in-the-way");
  s = load_stored_manifest(store);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "could not read or write " + pair_path.string());
}

TEST_F(Store, AFailedPairWriteLeavesTheRatchetAlone) {
  ASSERT_TRUE(save_stored_manifest(store, candidate, {"old="}));
  const std::string old_pair = read_file(pair_path);
  // A file-size limit makes the write fail, also for root.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default; once it is ignored,
  // the write returns an error instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The new ratchet text would take 12 bytes and fit under 16, while the pair is far longer. An
  // unchanged ratchet therefore shows that it was left alone, not that its own write hit the
  // limit. Only the soft limit is lowered, so it can be raised again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_stored_manifest(store, candidate, {"new="});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // Assertions wait until the limit and the signal handler are restored, since a failed ASSERT
  // leaves the test at once and would carry both into later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "could not read or write " + pair_path.string());
  EXPECT_EQ(read_file(pair_path), old_pair);
  EXPECT_EQ(read_file(ratchet_path), "[\n  \"old=\"\n]");
  // Nothing but the two files is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(StoreMerge, LastChoiceAndDisk) {
  const ManifestCandidate disk{"disk", "sig-d"};
  const ManifestCandidate memory{"memory", "sig-m"};
  const StoredManifestState loaded{disk, {"d="}, false};
  const StoredManifestState nothing_loaded{std::nullopt, {}, true};

  auto first = merge_stored_manifest(loaded, std::nullopt);
  EXPECT_EQ(first.stored, disk);
  EXPECT_EQ(first.revoked, (RevokedKeys{"d="}));

  // The last field of LastChoice tells whether the choice reached the disk. When it did not, the
  // pair in memory wins; when it did, the disk wins. The revoked ids are joined in both cases, so
  // neither side can drop one.
  auto unwritten = merge_stored_manifest(loaded, LastChoice{memory, {"m="}, false});
  EXPECT_EQ(unwritten.stored, memory);
  EXPECT_EQ(unwritten.revoked, (RevokedKeys{"d=", "m="}));

  auto written = merge_stored_manifest(loaded, LastChoice{memory, {"m="}, true});
  EXPECT_EQ(written.stored, disk);
  EXPECT_EQ(written.revoked, (RevokedKeys{"d=", "m="}));

  // The pair file went missing after a persisted choice: nothing is offered, but the revocation stays.
  auto lost = merge_stored_manifest(nothing_loaded, LastChoice{memory, {"m="}, true});
  EXPECT_FALSE(lost.stored);
  EXPECT_EQ(lost.revoked, (RevokedKeys{"m="}));
}

}  // namespace
}  // namespace qen::manifest::testing
