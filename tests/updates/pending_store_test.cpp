// The pending-update store: its file forms, the counter's reading, staging, loading and clearing.

#include <gtest/gtest.h>

#include "tests/updates/update_test_env.h"
#include "updates/pending_store.h"

namespace qen::updates::testing {
namespace {

using test_support::dir_entries;

// Drives the pending store through real files in a temporary directory and checks both the
// returned values and what is left on disk. The stage helper writes and signs a package and hands
// it to the store; load reads it back for a given running version. Between the two, tests damage
// single files to tell apart what reads as nothing, what empties the store and what is an error.
// The abandoned marker has a life of its own: staging a new package or clearing the store leaves
// it in place.
class PendingStore : public ::testing::Test {
 protected:
  TempDir root_;
  fs::path dir_ = root_ / "updates" / "pending";

  // Stages `content` as `version`, signed for `signed_version` (default: the same).
  void stage(const std::string& content, manifest::AppVersion version, std::string signed_version = "") {
    fs::create_directories(dir_);
    const fs::path downloaded = dir_ / std::string(kPendingDownloadFile);
    write_file(downloaded, content);
    // The signature is made over the file on disk, so the content has to be written first. A
    // differing signed_version gives a valid signature that names the wrong version.
    const std::string signature =
        feed_signature(test_keys().updater, downloaded, signed_version.empty() ? version.text() : signed_version);
    std::error_code ec;
    // A .minisig file left beside the download would show up in the exact directory listings
    // below. With ec, a missing file is no failure.
    fs::remove(fs::path(downloaded.string() + ".minisig"), ec);
    // A failed ASSERT ends only this helper; the calling test carries on.
    ASSERT_TRUE(stage_pending_update(dir_, downloaded, signature, version));
  }
  auto load(manifest::AppVersion running) { return load_pending_update(dir_, running, test_keys().updater.key()); }
  std::vector<std::string> files() const { return dir_entries(dir_); }
};

TEST_F(PendingStore, TheAttemptCounterReadsDamageAsExhausted) {
  fs::create_directories(dir_);
  // A missing file means no attempt yet and reads as 0, whereas an empty file counts as damage.
  EXPECT_EQ(ok(read_attempts(dir_)), 0u);  // no file
  struct Case {
    std::string content;
    std::uint32_t count;
  };
  // Surrounding whitespace and one plus sign are accepted. 4294967295 is the largest 32-bit value;
  // 4294967296 does not fit and must read as exhausted, not wrap round to 0, which would look like
  // a fresh count.
  const std::vector<Case> cases = {
      {"3\n", 3},           {"  7 ", 7},         {"+2", 2},
      {"0", 0},             {"4294967295", kExhaustedAttempts},
      {"-1", kExhaustedAttempts},                {"", kExhaustedAttempts},
      {"x", kExhaustedAttempts},                 {"4294967296", kExhaustedAttempts},
      {"1 2", kExhaustedAttempts},               {"++1", kExhaustedAttempts},
      {"\xff", kExhaustedAttempts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir_ / "attempts", c.content);
    EXPECT_EQ(ok(read_attempts(dir_)), c.count);
  }
}

TEST_F(PendingStore, RecordingAnAttemptRaisesTheCountAndStopsAtTheTop) {
  fs::create_directories(dir_);
  EXPECT_EQ(ok(record_install_attempt(dir_)), 1u);
  EXPECT_EQ(ok(record_install_attempt(dir_)), 2u);
  EXPECT_EQ(read_file(dir_ / "attempts"), "2");
  // Adding one to the top value would wrap to 0 and grant new attempts, so the count stays put.
  write_file(dir_ / "attempts", "4294967295");
  EXPECT_EQ(ok(record_install_attempt(dir_)), kExhaustedAttempts);
  EXPECT_EQ(read_file(dir_ / "attempts"), "4294967295");
  // Garbage already reads as exhausted, so recording on top of it cannot bring the count back
  // down.
  write_file(dir_ / "attempts", "garbage");
  EXPECT_EQ(ok(record_install_attempt(dir_)), kExhaustedAttempts);
  // The directory is not created for a count.
  EXPECT_FALSE(record_install_attempt(root_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

// Stages twice with a count and a marker in between: the second staging must replace the package
// and drop the count but keep the marker. With the version written last, an interrupted staging
// leaves package files without a version, which loading treats as nothing staged.
TEST_F(PendingStore, StagingCommitsTheVersionLastAndResetsTheCount) {
  stage("package one", v(1, 2, 0));
  ASSERT_TRUE(record_install_attempt(dir_));
  ASSERT_TRUE(mark_update_abandoned(dir_, v(1, 1, 0)));
  stage("package two", v(1, 3, 0));
  // The list is exact, so the download and the attempts file must both be gone; the count below
  // reads 0 because its file is missing.
  EXPECT_EQ(files(), (std::vector<std::string>{"abandoned", "package.bin", "package.sig", "version"}));
  EXPECT_EQ(read_file(dir_ / "version"), "1.3.0");
  EXPECT_EQ(read_file(dir_ / "package.bin"), "package two");
  EXPECT_EQ(ok(read_attempts(dir_)), 0u);
  EXPECT_EQ(ok(read_abandoned_version(dir_)), std::optional(v(1, 1, 0)));

  auto loaded = load(v(1, 2, 5));
  // The outer result tells whether the store could be read, the inner optional whether an update
  // is there to install.
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->version, v(1, 3, 0));
  EXPECT_EQ((*loaded)->package, dir_ / "package.bin");
}

TEST_F(PendingStore, VersionTextsAreTrimmedAndDamagedOnesReadAsNone) {
  fs::create_directories(dir_);
  EXPECT_EQ(ok(read_pending_version(dir_)), std::optional<manifest::AppVersion>{});
  struct Case {
    std::string content;
    std::optional<manifest::AppVersion> version;
  };
  // Leading zeros are dropped, so 01.2.3 reads as 1.2.3. Two-part versions and pre-release
  // suffixes are refused.
  const std::vector<Case> cases = {
      {"1.2.0\n", v(1, 2, 0)}, {"\t01.2.3 \r\n", v(1, 2, 3)}, {"1.2", std::nullopt},
      {"1.2.0-rc.1", std::nullopt}, {"\xff", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir_ / "version", c.content);
    EXPECT_EQ(ok(read_pending_version(dir_)), c.version);
    EXPECT_TRUE(fs::exists(dir_ / "version"));  // reading never changes the file
  }
}

TEST_F(PendingStore, ADamagedAbandonedMarkerIsRemovedAndForgotten) {
  fs::create_directories(dir_);
  write_file(dir_ / "abandoned", "1.2");
  EXPECT_EQ(ok(read_abandoned_version(dir_)), std::optional<manifest::AppVersion>{});
  // Unlike a damaged version file, a damaged marker is deleted by the read itself.
  EXPECT_FALSE(fs::exists(dir_ / "abandoned"));
  write_file(dir_ / "abandoned", "1.2.0\n");
  EXPECT_EQ(ok(read_abandoned_version(dir_)), std::optional(v(1, 2, 0)));
  // A missing directory reads as nothing everywhere.
  EXPECT_EQ(ok(read_abandoned_version(root_ / "none")), std::optional<manifest::AppVersion>{});
  EXPECT_EQ(ok(read_pending_version(root_ / "none")), std::optional<manifest::AppVersion>{});
  EXPECT_EQ(ok(read_attempts(root_ / "none")), 0u);
}

TEST_F(PendingStore, LoadingClearsWhatCannotBeInstalled) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    manifest::AppVersion running;
  };
  // The closures run after the staging in the loop, so the files they damage exist by then. The
  // last two cases damage nothing: a staged 1.2.0 is of no use to a running 1.2.0 or 2.0.0, as
  // only a newer version can be installed.
  const std::vector<Case> cases = {
      {"an interrupted staging: package files without a version", [&] { fs::remove(dir_ / "version"); }, v(1, 0, 0)},
      {"no package", [&] { fs::remove(dir_ / "package.bin"); }, v(1, 0, 0)},
      {"no signature", [&] { fs::remove(dir_ / "package.sig"); }, v(1, 0, 0)},
      {"a signature that is not UTF-8", [&] { write_file(dir_ / "package.sig", "\xff\xfe"); }, v(1, 0, 0)},
      {"a damaged version", [&] { write_file(dir_ / "version", "one"); }, v(1, 0, 0)},
      {"installed: the staged version runs", [] {}, v(1, 2, 0)},
      {"older than the running version", [] {}, v(2, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before emptied the store, so each one stages afresh.
    stage("package", v(1, 2, 0));
    write_file(dir_ / "abandoned", "1.1.0");
    write_file(dir_ / "attempts", "1");
    c.damage();
    auto loaded = load(c.running);
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_FALSE(*loaded);
    // The count goes along with the package it belongs to; only the marker outlives them.
    EXPECT_EQ(files(), std::vector<std::string>{"abandoned"});
  }
}

TEST_F(PendingStore, AFailedVerificationClearsTheStoreAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // In the second case the bytes and the key are right, but the signature names 1.2.1 while the
  // store says 1.2.0, so the check must cover the version too.
  const std::vector<Case> cases = {
      {"corrupted package", [&] { write_file(dir_ / "package.bin", "package, changed"); }},
      {"signed for another version", [&] { stage("package", v(1, 2, 0), "1.2.1"); }},
      {"signature by another key",
       [&] {
         write_file(dir_ / "package.sig", feed_signature(test_keys().stranger, dir_ / "package.bin", "1.2.0"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage("package", v(1, 2, 0));
    c.damage();
    auto loaded = load(v(1, 0, 0));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), UpdateError::pending_signature(true));
    EXPECT_EQ(loaded.error().text(), "the pending update's signature is not valid (removed: true)");
    std::vector<std::string> left = files();
    // Signing inside the store directory, as the stranger case does, can leave a .minisig file
    // that the store did not write.
    std::erase_if(left, [](const std::string& n) { return n.ends_with(".minisig"); });
    // The message is built only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(PendingStore, ClearingLeavesTheAbandonedMarkerAndRemovesDownloadLeftovers) {
  stage("package", v(1, 2, 0));
  write_file(dir_ / "attempts", "2");
  write_file(dir_ / "abandoned", "1.0.0");
  write_file(dir_ / "package.download", "half");
  write_file(dir_ / ".qen-download-a1b2c3", "half");
  write_file(dir_ / "version.tmp", "1.3");
  // Clearing goes by known names, so an unknown file in the directory survives.
  write_file(dir_ / "other", "not ours");
  ASSERT_TRUE(clear_pending_update(dir_));
  EXPECT_EQ(files(), (std::vector<std::string>{"abandoned", "other"}));
  // A directory that never existed is already clear, which counts as success.
  EXPECT_TRUE(clear_pending_update(root_ / "never-made"));

  ASSERT_TRUE(mark_update_abandoned(dir_, v(1, 2, 0)));
  EXPECT_EQ(read_file(dir_ / "abandoned"), "1.2.0");
}

TEST_F(PendingStore, UnreadableFilesAreStoreErrors) {
  stage("package", v(1, 2, 0));
  fs::remove(dir_ / "version");
  fs::create_directory(dir_ / "version");  // reading a directory fails with EISDIR
  // A version file that is missing or damaged means no update, but one that cannot be read must be
  // reported, not taken for an empty store.
  auto loaded = load(v(1, 0, 0));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), UpdateError::Kind::PendingStore);
  EXPECT_EQ(loaded.error().text(), "the pending update could not be read or written");
  EXPECT_FALSE(read_pending_version(dir_));
}

}  // namespace
}  // namespace qen::updates::testing
