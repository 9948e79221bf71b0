// The manifest service over a real manifest directory: start-ups, refreshes with fetched manifests, the
// ratchet across restarts, store failures, and publishing the manifest in force.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "core/manifest/minisign.h"
#include "core/manifest/service.h"
#include "crypto/base64.h"
#include "egress/fetcher/fetcher.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Runs refresh_manifest on a temporary directory with documents signed by minisign, then checks
// the chosen source, the rejections and the two store files. A new service from start() has only
// the disk to go on, while a second refresh on the same service also has what it kept in memory;
// the tests use this difference to separate restarts from retries. The last two tests need no
// directory: they cover publishing a record for readers and the texts of a catalogue error. kNow
// lies between the default issue and expiry dates of Doc.
const json::UtcTime kNow = *json::parse_rfc3339("2026-06-01T12:00:00Z");

// Documents made here differ only in sequence and telemetry, so which one is newer rests on the
// sequence alone.
Doc seq(std::uint64_t n, std::optional<std::string> telemetry = std::nullopt) {
  Doc d;
  d.sequence = n;
  d.telemetry = std::move(telemetry);
  return d;
}
ManifestCandidate by_current(const Doc& d) { return signed_candidate(test_keys().current, d.json()); }
ManifestCandidate by_next(const Doc& d) { return signed_candidate(test_keys().next, d.json()); }

// A missing file gives 0, so two missing files would compare equal; call this for files already
// known to exist. An unchanged number shows that the file was not replaced by a new one.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `f` with writes of more than a few bytes to files failing (also for root).
template <class F>
auto with_small_file_limit(F f) {
  // Limit and signal handling belong to the whole process, so no other thread should be writing
  // files meanwhile. Both are put back only after `f` returns, so `f` must not throw.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit fails with
  // an error that the store can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so a process without
  // privileges can raise the soft one again.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = f();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  return r;
}

// The test framework makes a new fixture for each test, so each starts with an empty manifest
// directory. The key pairs are shared by the whole program and made once.
class Service : public ::testing::Test {
 protected:
  TempDir root;
  // Members are initialised in the order they are declared: this one needs root, and the two paths
  // below need this one.
  fs::path dir = root.path() / "manifest";
  fs::path pair_path = dir / "manifest.signed.json";
  fs::path ratchet_path = dir / "ratchet.json";
  fetcher::Fetcher http = *fetcher::build_http_client(egress::NetLog());
  // It has the lowest sequence used here and is signed by Current, so a higher sequence outranks
  // it and a manifest in force signed by Next revokes its key.
  ManifestCandidate installer = by_current(seq(1, R"({"crashReports": true})"));

  void SetUp() override { fs::create_directories(dir); }

  // A fresh service over the same directory, as after a restart of the program.
  std::unique_ptr<ManifestService> start(std::optional<ManifestCandidate> with_installer = std::nullopt) {
    return std::make_unique<ManifestService>(test_trust(with_installer.value_or(installer)),
                                             manifest_store_new(dir), fetcher::FirstPartyFetcher{std::nullopt, http});
  }
  std::string stored_bytes() {
    // Reads the disk through a separate store, so it sees what was really written and not what a
    // service remembers. A failed load and an empty store both give an empty string.
    auto s = load_stored_manifest(manifest_store_new(dir));
    return s && s->stored ? s->stored->bytes : std::string();
  }
  std::string current_id() { return test_trust(installer).keys.current().id; }
};

TEST_F(Service, FirstStartThenSecondStart) {
  auto service = start();
  auto first = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->source, CandidateSource::Installer);
  EXPECT_TRUE(first->rejections.empty());
  EXPECT_FALSE(first->store_error);
  EXPECT_FALSE(first->store_damaged);
  EXPECT_FALSE(first->fetch_error);
  EXPECT_EQ(first->manifest.candidate, installer);
  EXPECT_EQ((std::vector<std::string>{first->catalogue.begin()->first, first->catalogue.rbegin()->first}),
            (std::vector<std::string>{"base", "top"}));
  // Fixes the file layout byte for byte. Base64 keeps the signed bytes exactly as they were, which
  // the signature depends on, while the signature is kept as an escaped JSON string.
  EXPECT_EQ(read_file(pair_path), "{\n  \"manifest_base64\": \"" + crypto::encode_base64(installer.bytes) +
                                      "\",\n  \"signature\": " + json::quoted_text(installer.signature) +
                                      "\n}");
  // The ratchet file is written even when nothing is revoked.
  EXPECT_EQ(read_file(ratchet_path), "[]");

  // The second start finds the same manifest stored: it wins the tie and nothing is written.
  const ino_t pair_inode = inode(pair_path), ratchet_inode = inode(ratchet_path);
  service = start();
  auto second = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->source, CandidateSource::Stored);
  EXPECT_EQ(inode(pair_path), pair_inode);
  EXPECT_EQ(inode(ratchet_path), ratchet_inode);
}

TEST_F(Service, AFetchedManifestWinsIsStoredAndLaterLosesToNothingOlder) {
  auto service = start();
  ASSERT_TRUE(refresh_manifest(*service, std::nullopt, kNow));
  const ManifestCandidate newer = by_current(seq(5));
  auto fetched = refresh_manifest(*service, newer, kNow);
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->source, CandidateSource::Fetched);
  EXPECT_EQ(stored_bytes(), newer.bytes);

  // After a restart a fetched manifest with a lower sequence loses to the stored one.
  service = start();
  auto older = refresh_manifest(*service, by_current(seq(4)), kNow);
  ASSERT_TRUE(older) << older.error().debug();
  EXPECT_EQ(older->source, CandidateSource::Stored);
  EXPECT_EQ(older->manifest.manifest.sequence, 5u);
  // The installer, with sequence 1, also loses to the stored 5 but is not listed; of the losers
  // only the fetched manifest is reported as not newer.
  EXPECT_EQ(older->rejections,
            (std::vector<CandidateRejection>{{CandidateSource::Fetched, RejectionReason::not_newer()}}));
  EXPECT_EQ(stored_bytes(), newer.bytes);
}

TEST_F(Service, ANextSignedManifestRevokesCurrentForGood) {
  auto service = start();
  auto next = refresh_manifest(*service, by_next(seq(2)), kNow);
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->source, CandidateSource::Fetched);
  EXPECT_EQ(next->manifest.signer_role, KeyRole::Next);
  // Accepting a manifest signed by Next is what puts the id of the Current key into the ratchet.
  EXPECT_EQ(read_file(ratchet_path), "[\n  \"" + current_id() + "\"\n]");

  // Restart: the installer (Current) is refused for its key, the stored Next manifest is in force, and a
  // newer manifest signed by Current is refused too.
  service = start();
  // Sequence 9 would beat the stored 2, so the refusal can only come from the revoked key.
  auto after = refresh_manifest(*service, by_current(seq(9)), kNow);
  ASSERT_TRUE(after) << after.error().debug();
  EXPECT_EQ(after->source, CandidateSource::Stored);
  EXPECT_EQ(after->manifest.manifest.sequence, 2u);
  EXPECT_EQ(after->rejections,
            (std::vector<CandidateRejection>{{CandidateSource::Installer, RejectionReason::revoked_key()},
                                             {CandidateSource::Fetched, RejectionReason::revoked_key()}}));

  // Even when the stored pair is lost, the ratchet keeps the installer out.
  fs::remove(pair_path);
  service = start();
  auto lost = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ManifestError::Kind::NoTrustedManifest);
  EXPECT_EQ(lost.error().rejections(),
            (std::vector<CandidateRejection>{{CandidateSource::Installer, RejectionReason::revoked_key()}}));
}

TEST_F(Service, ABrokenInstallerIsARejectionWhileAnotherCandidateServes) {
  // This service is gone at the end of the statement, so the one started below can know sequence 3
  // only from the disk.
  ASSERT_TRUE(refresh_manifest(*start(), by_current(seq(3)), kNow));
  ManifestCandidate broken = installer;
  // Without a signature line the text cannot be parsed, which gives Malformed. A readable
  // signature that does not match the bytes gives Invalid, as in the next test.
  broken.signature = "untrusted comment: truncated\n";
  auto service = start(broken);
  auto r = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->source, CandidateSource::Stored);
  EXPECT_EQ(r->rejections,
            (std::vector<CandidateRejection>{
                {CandidateSource::Installer, RejectionReason::signature(SignatureProblem::Malformed)}}));
}

TEST_F(Service, AFailedChoiceChangesNothing) {
  ManifestCandidate broken = installer;
  // One extra space changes the signed bytes while the signature stays well formed.
  broken.bytes += " ";
  auto service = start(broken);
  // A stored manifest by Next that is unusable verifies nothing and so revokes nothing.
  Doc unusable = seq(4);
  // The set requires "gone", which the document does not define, so the catalogue cannot be built
  // although the signature is good.
  unusable.taxonomy_sets = R"([{"id": "a", "name": "A", "owner": "o", "year": 1, "entrypointPrefixes": [],
                               "requiresSets": ["gone"], "zips": []}])";
  // Saved directly with an empty revocation list, so that an id in the ratchet afterwards could
  // only come from the refresh.
  ASSERT_TRUE(save_stored_manifest(manifest_store_new(dir), by_next(unusable), {}));
  const std::string pair_before = read_file(pair_path);
  auto r = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no stored, installer or fetched manifest can be trusted");
  EXPECT_FALSE(r.error().cause_text());
  EXPECT_EQ(r.error().debug(),
            "NoTrustedManifest { rejections: [CandidateRejection { source: Stored, reason: Unusable }, "
            "CandidateRejection { source: Installer, reason: Signature(Invalid) }] }");
  EXPECT_EQ(read_file(pair_path), pair_before);
  EXPECT_EQ(read_file(ratchet_path), "[]");
}

TEST_F(Service, AnUnreadableStoreStopsTheRefresh) {
  // A directory in place of the file makes reading fail even for root, whom file permissions would
  // not stop.
  fs::create_directories(pair_path / "in-the-way");
  // The fetched manifest would win over an empty store. The error shows that an unreadable store
  // is not treated as empty, since revocations could then be missed.
  auto r = refresh_manifest(*start(), by_current(seq(5)), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ManifestError::Kind::Store);
  EXPECT_EQ(r.error().text(), "could not read the stored manifest");
  EXPECT_EQ(r.error().cause_text(), "could not read or write " + pair_path.string());
  EXPECT_TRUE(r.error().debug().starts_with("Store(Io { path: "));
}

TEST_F(Service, ADamagedStoreIsRewritten) {
  // Both files are valid JSON of the wrong shape: an object without its fields and a list holding
  // a number. Such content counts as damage and is replaced, unlike the read error in the test
  // above.
  write_file(pair_path, "{}");
  write_file(ratchet_path, "[1]");
  auto r = refresh_manifest(*start(), std::nullopt, kNow);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->store_damaged);
  EXPECT_EQ(r->source, CandidateSource::Installer);
  EXPECT_EQ(stored_bytes(), installer.bytes);
  EXPECT_EQ(read_file(ratchet_path), "[]");
}

TEST_F(Service, AFailedWriteIsRetriedByTheNextRefreshOfTheProcess) {
  auto service = start();
  ASSERT_TRUE(refresh_manifest(*service, std::nullopt, kNow));
  // Signed before the limit is set, because the minisign process would inherit the limit and fail
  // to write its own files.
  const ManifestCandidate newer = by_next(seq(6));
  auto unwritten = with_small_file_limit([&] { return refresh_manifest(*service, newer, kNow); });
  ASSERT_TRUE(unwritten) << unwritten.error().debug();
  // The choice stands even though it could not be saved; the failure is reported beside it in
  // store_error.
  EXPECT_EQ(unwritten->source, CandidateSource::Fetched);
  ASSERT_TRUE(unwritten->store_error);
  EXPECT_EQ(unwritten->store_error->display(), "could not read or write " + pair_path.string());
  EXPECT_EQ(stored_bytes(), installer.bytes);
  EXPECT_EQ(read_file(ratchet_path), "[]");

  // The next refresh offers the unwritten winner as the stored candidate, keeps its revocation and writes
  // both files.
  auto retried = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(retried) << retried.error().debug();
  // Nothing is fetched this time and the disk still holds the installer, so sequence 6 can only
  // come from the memory of this service.
  EXPECT_EQ(retried->source, CandidateSource::Stored);
  EXPECT_EQ(retried->manifest.candidate, newer);
  EXPECT_EQ(retried->rejections,
            (std::vector<CandidateRejection>{{CandidateSource::Installer, RejectionReason::revoked_key()}}));
  EXPECT_FALSE(retried->store_error);
  EXPECT_EQ(stored_bytes(), newer.bytes);
  EXPECT_EQ(read_file(ratchet_path), "[\n  \"" + current_id() + "\"\n]");
}

TEST_F(Service, ARevocationLostFromDiskIsKeptInMemory) {
  auto service = start();
  ASSERT_TRUE(refresh_manifest(*service, by_next(seq(2)), kNow));
  fs::remove(ratchet_path);
  // It must be the same service: a new one would start without the revocation held in memory.
  auto r = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->manifest.signer_role, KeyRole::Next);
  EXPECT_EQ(read_file(ratchet_path), "[\n  \"" + current_id() + "\"\n]");  // written again
}

TEST_F(Service, RefreshesFromManyThreadsAreSerialised) {
  auto service = start();
  std::vector<ManifestCandidate> fetched;
  // Gives eight candidates, sequences 2 to 9. They are signed here, before any thread starts,
  // because minisign_sign numbers its files with a plain static counter.
  for (std::uint64_t n = 2; n < 10; ++n) fetched.push_back(by_current(seq(n)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& f : fetched) {
    threads.emplace_back([&, f] {
      for (int i = 0; i < 5; ++i) {
        // Losing to a newer stored manifest still counts as success, so a failure here means that
        // the refresh itself broke, for instance on a half-written store. With five rounds in each
        // of eight threads there are 40 refreshes.
        if (!refresh_manifest(*service, f, kNow)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever the interleaving, the newest one ends up stored and in force.
  EXPECT_EQ(stored_bytes(), fetched.back().bytes);
  auto last = refresh_manifest(*service, std::nullopt, kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->manifest.manifest.sequence, 9u);
}

TEST(Publish, TheSwitchFollowsTelemetryAndReadersKeepTheirRecord) {
  // Builds a record by hand with an empty signature, since publishing is tested here without any
  // verification. The JSON must be valid because the parsed result is used unchecked.
  auto record = [](std::optional<std::string> telemetry) {
    const std::string doc = seq(1, std::move(telemetry)).json();
    return ManifestInForce{VerifiedManifest{*contracts::deserialize_manifest(doc), ManifestCandidate{doc, ""},
                                            "", KeyRole::Current},
                           CandidateSource::Installer,
                           {},
                           {},
                           std::nullopt,
                           false,
                           std::nullopt};
  };
  PublishedManifest state;
  EXPECT_FALSE(state.current());
  // Crash reports are on before anything is published. The records below show that only an
  // explicit false turns them off: a missing telemetry object, an empty one and a null value all
  // leave them on.
  EXPECT_TRUE(state.crash_reports_enabled());

  publish_manifest(state, record(R"({"crashReports": false})"));
  EXPECT_FALSE(state.crash_reports_enabled());
  auto held = state.current();
  ASSERT_TRUE(held);

  publish_manifest(state, record(std::nullopt));
  EXPECT_TRUE(state.crash_reports_enabled());
  // Turns the switch off again, so that the empty object below has to turn it back on and cannot
  // pass on the earlier value.
  publish_manifest(state, record(R"({"crashReports": false})"));
  publish_manifest(state, record(R"({})"));
  EXPECT_TRUE(state.crash_reports_enabled());
  publish_manifest(state, record(R"({"crashReports": null})"));
  EXPECT_TRUE(state.crash_reports_enabled());

  // The first record is still whole for the reader that copied it.
  EXPECT_EQ(held->manifest.manifest.telemetry->crash_reports, false);
  EXPECT_NE(state.current(), held);
}

TEST(ManifestErrorText, CatalogueAndDiagnostics) {
  // The path names its first set again at the end, so the text shows the closed loop: x -> y -> x.
  auto e = ManifestError::catalog(CatalogError::cycle({"x", "y", "x"}));
  EXPECT_EQ(e.text(), "the manifest in force has an invalid taxonomy catalogue");
  EXPECT_EQ(e.cause_text(), "sets require each other in a cycle: x -> y -> x");
  EXPECT_EQ(e.debug(), "Catalog(Cycle([\"x\", \"y\", \"x\"]))");
}

}  // namespace
}  // namespace qen::manifest::testing
