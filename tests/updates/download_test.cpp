// Download and staging against the loopback release origin: packages made by scripts/release and signed
// with the real minisign, every refusal, the cap, the network log and one download at a time.

#include <gtest/gtest.h>

#include <thread>

#include "crypto/base64.h"
#include "tests/updates/service_env.h"

namespace qen::updates::testing {
namespace {

// A version goes in and either a complete staged update or a failure class comes out: the service
// matches the version with its latest offer, asks the feed again if that does not fit, fetches the
// package, verifies its signature and only then stages it. Tests publish a release first, build
// the service, and compare the result with the pending directory, the requests the origin saw and
// the network log. A refused or failed download must leave the pending directory without staged
// files.
class Download : public UpdateEnv {
 protected:
  std::expected<manifest::AppVersion, UpdateFailure> download(std::shared_ptr<const UpdateService> s,
                                                              manifest::AppVersion version) {
    return rt_.block_on(download_and_stage_update(s, version));
  }
  std::vector<std::string> pending_files() const {
    auto files = test_support::dir_entries(pending_);
    return files;
  }
};

TEST_F(Download, AnOfferIsDownloadedVerifiedAndStaged) {
  const Release r = make_release("1.2.0");
  publish(r);
  auto s = service();
  // The check leaves its offer with the service, which is why the download below needs no feed
  // request of its own.
  ASSERT_EQ(rt_.block_on(check_update_feed(s)), UpdateCheck{check::Offer{v(1, 2, 0)}});
  StderrCapture err;
  EXPECT_EQ(download(s, v(1, 2, 0)), v(1, 2, 0));
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(pending_files(), (std::vector<std::string>{"package.bin", "package.sig", "version"}));
  EXPECT_EQ(read_file(pending_ / "package.bin"), r.package);
  EXPECT_EQ(read_file(pending_ / "package.sig"), signature_in(r.feed));
  EXPECT_EQ(read_file(pending_ / "version"), "1.2.0");
  // The staging directory is open to its owner alone (0700).
  EXPECT_EQ((fs::status(pending_).permissions() & fs::perms::all), fs::perms::owner_all);

  // One feed request (the check) and one package request, each logged once; the package's with its size.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /desktop/updates/stable/latest.json", "GET " + package_path(r)}));
  EXPECT_EQ(https_.requests()[1].header("Accept"), "application/octet-stream");
  const auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  // Entries follow the order of the requests: index 0 is the check's, index 1 the package's.
  EXPECT_EQ(entries[1].bytes, r.package.size());
  EXPECT_EQ(entries[1].purpose, egress::NetLogPurpose::Update);

  // Asked again: already staged, nothing is fetched.
  EXPECT_EQ(download(s, v(1, 2, 0)), v(1, 2, 0));
  // The count is still 2, and the repeated call answers with the version just as the first one
  // did.
  EXPECT_EQ(https_.requests().size(), 2u);
}

TEST_F(Download, PackagesThatDoNotVerifyAreRefused) {
  struct Case {
    const char* name;
    // Called inside the loop, so each case builds and damages a release of its own.
    std::function<Release()> make;
    UpdateFailure failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a signature by another key", [&] { return make_release("1.2.0", test_keys().stranger); },
       UpdateFailure::SignatureInvalid,
       "updater Download: the update's signature does not verify with the updater key\n"},
      {"a signature naming another version",
       [&] {
         Release r = make_release("1.2.0");
         // The key is the right one and the package is untouched, so the refusal comes only from
         // comparing the signed version 1.2.1 with the announced 1.2.0.
         resign(r, test_keys().updater, "1.2.1");
         return r;
       },
       UpdateFailure::SignatureInvalid,
       "updater Download: The update was signed for version 1.2.1 but the update endpoint announced version "
       "1.2.0. The endpoint response may have been tampered with to force installing a different release.\n"},
      {"a signature naming no version",
       [&] {
         Release r = make_release("1.2.0");
         // Signed with the right key, but the signed comment holds just a time and a file name, so
         // there is no version to compare.
         r.feed = feed_with(r.feed, "", "", crypto::encode_base64(minisign_signature_text(
                                                test_keys().updater, r.package_file, "timestamp:1\tfile:x.zip")));
         return r;
       },
       UpdateFailure::SignatureInvalid,
       "updater Download: The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.\n"},
      {"a tampered package",
       [&] {
         Release r = make_release("1.2.0");
         // Flips the lowest bit of the middle byte after signing. The length stays the same, so a
         // size check could not notice it.
         r.package[r.package.size() / 2] ^= 0x01;
         return r;
       },
       UpdateFailure::SignatureInvalid,
       "updater Download: the update's signature does not verify with the updater key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Release r = c.make();
    publish(r);
    auto s = service();
    const std::size_t logged = log().size();
    StderrCapture err;
    EXPECT_EQ(download(s, v(1, 2, 0)), std::unexpected(c.failure));
    EXPECT_EQ(err.take(), c.line);
    // The streamed text is evaluated only when the expectation fails, so `front()` is not called
    // on an empty list.
    EXPECT_TRUE(pending_files().empty()) << pending_files().front();
    EXPECT_EQ(log().size(), logged + 2);  // the feed (asked again: no latest offer) and the package
  }
}

TEST_F(Download, FailedTransfersLeaveNothingStaged) {
  const Release r = make_release("1.2.0", test_keys().updater, true, 64 * 1024);
  struct Case {
    const char* name;
    std::function<void()> serve;
    // `512u << 20` is 536,870,912 bytes, far above this package, so those cases fail for another
    // reason than size; 1000 is what makes the package too large.
    std::uint64_t cap;
    std::string line;
    // Empty means that the log entry carries no size; a number is the least that the entry must
    // show.
    std::optional<std::uint64_t> logged_bytes;
  };
  ScriptedResponse undeclared = ScriptedResponse::text(200, r.package, "application/zip");
  // Chunked framing announces no length, so the cap can be noticed only by counting bytes as they
  // arrive. That is why this case logs at least 1001, the first count above 1000.
  undeclared.framing = ScriptedResponse::Framing::Chunked;
  const std::vector<Case> cases = {
      {"404", [&] { https_.route(package_path(r), ScriptedResponse::text(404, "gone")); }, 512u << 20,
       "updater Download: HTTP status 404\n", std::nullopt},
      {"a redirect", [&] { https_.route(package_path(r), ScriptedResponse::redirect(302, "/other.zip")); },
       512u << 20, "updater Download: HTTP status 302\n", std::nullopt},
      {"over the cap, declared", [&] { publish(r); }, 1000, "updater Download: the response is too large\n",
       std::nullopt},
      {"over the cap, undeclared", [&] { https_.route(package_path(r), undeclared); }, 1000,
       "updater Download: the response is too large\n", 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets up a working feed and package first; the case then replaces just the package's route,
    // so the failure lies in the transfer and not in the feed.
    publish(r);
    c.serve();
    // Set before `service()` is called, so that the service is made under this case's cap.
    limits_.updater.package_max = c.cap;
    auto s = service();
    StderrCapture err;
    EXPECT_EQ(download(s, v(1, 2, 0)), std::unexpected(UpdateFailure::DownloadFailed));
    EXPECT_EQ(err.take(), c.line);
    EXPECT_TRUE(pending_files().empty()) << pending_files().front();
    const auto entries = log();
    ASSERT_FALSE(entries.empty());
    if (c.logged_bytes) {
      // A lower bound, because the last piece read may go past the cap by more than one byte.
      // `value_or(0)` makes a missing size fail.
      EXPECT_GE(entries.back().bytes.value_or(0), *c.logged_bytes);
    } else {
      EXPECT_EQ(entries.back().bytes, std::nullopt);
    }
  }
  // A redirect target was never asked.
  EXPECT_EQ(requests_to("/other.zip"), 0u);
}

TEST_F(Download, TheRequestedVersionMustStillBeOffered) {
  const Release r = make_release("1.3.0");
  publish(r);
  auto s = service();
  ASSERT_EQ(rt_.block_on(check_update_feed(s)), UpdateCheck{check::Offer{v(1, 3, 0)}});
  // The latest offer is 1.3.0; 1.2.0 makes the download ask the feed again, which still offers 1.3.0.
  EXPECT_EQ(download(s, v(1, 2, 0)), std::unexpected(UpdateFailure::DownloadFailed));
  // One request from the check and one from the download's second look.
  EXPECT_EQ(requests_to("/desktop/updates/stable/latest.json"), 2u);
  EXPECT_EQ(requests_to(package_path(r)), 0u);
  // A feed that fails on that second look gives its class.
  https_.route("/desktop/updates/stable/latest.json", ScriptedResponse::text(500, "down"));
  StderrCapture err;
  // The failure class separates the two endings: `DownloadFailed` when the feed answers with
  // another version, `FeedUnreachable` when it does not answer properly.
  EXPECT_EQ(download(s, v(1, 2, 0)), std::unexpected(UpdateFailure::FeedUnreachable));
  EXPECT_EQ(err.take(), "updater Check: HTTP status 500\n");
}

// The running version is 1.1.0 and the marker names 1.2.0. The request for 1.2.0 equals the marker
// and the one for 1.1.0 equals the running version; both are refused before any request, the
// feed's included.
TEST_F(Download, VersionsNotNewerThanTheRunningOrTheAbandonedOneAreNotFetched) {
  const Release r = make_release("1.2.0");
  publish(r);
  fs::create_directories(pending_);
  write_file(pending_ / "abandoned", "1.2.0");
  auto s = service(v(1, 1, 0));
  EXPECT_EQ(download(s, v(1, 2, 0)), std::unexpected(UpdateFailure::DownloadFailed));
  EXPECT_EQ(download(s, v(1, 1, 0)), std::unexpected(UpdateFailure::DownloadFailed));
  EXPECT_TRUE(https_.requests().empty());
}

TEST_F(Download, TwoDownloadsOfOneVersionMakeOneRequest) {
  const Release r = make_release("1.2.0", test_keys().updater, true, 256 * 1024);
  publish(r);
  auto s = service();
  // Gives both callers the same known offer, so neither has to ask the feed.
  ASSERT_EQ(rt_.block_on(check_update_feed(s)), UpdateCheck{check::Offer{v(1, 2, 0)}});
  // Atomic because both threads may raise it at the same time.
  std::atomic<int> staged{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (download(s, v(1, 2, 0))) ++staged;
    });
  }
  for (auto& t : callers) t.join();
  // Both callers succeed, though only one of them fetched: the other is answered from the same
  // staged result.
  EXPECT_EQ(staged.load(), 2);
  EXPECT_EQ(requests_to(package_path(r)), 1u);
  // The old leftovers of a killed download do not survive the next one.
  write_file(pending_ / ".qen-download-Ab12Cd", "half");
  const Release newer = make_release("1.3.0");
  publish(newer);
  ASSERT_EQ(rt_.block_on(check_update_feed(s)), UpdateCheck{check::Offer{v(1, 3, 0)}});
  EXPECT_EQ(download(s, v(1, 3, 0)), v(1, 3, 0));
  // 1.3.0 has taken the place of 1.2.0, as the store holds one release under fixed names, and the
  // half-written file is gone.
  EXPECT_EQ(pending_files(), (std::vector<std::string>{"package.bin", "package.sig", "version"}));
}

}  // namespace
}  // namespace qen::updates::testing
