// The taxonomy package store against a loopback HTTPS server: packages made present in order, verified
// against size and SHA-256, a present package of the right size used as it is, what counts as present,
// the record checks, the errors with their texts, and cancellation in the middle of a download.

#include "taxonomy/taxonomy_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"

namespace qen::taxonomy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetcher::FetchError;
using test_support::dir_entries;
using test_support::eventually;
using test_support::generated_sha256_hex;
using test_support::HttpServer;
using test_support::pki;
using test_support::ScriptedResponse;
using test_support::test_client_options;

// Runs the type's own check and throws when it refuses the text, so a mistyped hash, URL or set id
// in a test's data stops that test at once instead of being dereferenced as an empty value.
template <class T>
T checked(std::string text) {
  auto v = T::check(text);
  if (!v) throw std::invalid_argument("not a valid " + text);
  return *v;
}

// Byte i depends on its position alone, so a shorter body is a prefix of a longer one. Tests
// compare stored files with this to prove that the served bytes arrived whole.
std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(test_support::generated_byte(i));
  return s;
}

// Member order matters here: the fetcher is built from the log and the store from the temporary
// folder's path, so each must be declared after what it uses. Destruction runs the other way
// round, and the store and fetcher go first.
class TaxonomyStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a store that
  // was not set up.
  void SetUp() override { ASSERT_TRUE(init_taxonomy_store(store_).has_value()); }

  // Does two things at once: makes the server answer `path` with a generated body of `size` bytes,
  // and returns the record that lists it. An empty `sha` becomes the hash of that same body, so
  // the default record matches. Tests that want a mismatch pass another hash or route the path
  // again afterwards.
  contracts::TaxonomyZip zip(const std::string& path, std::uint64_t size, std::string sha = {}) {
    if (sha.empty()) sha = generated_sha256_hex(size);
    server_.route(path, ScriptedResponse::generated(size));
    return contracts::TaxonomyZip{
        checked<contracts::Sha256Hex>(sha), size,
        checked<contracts::TaxonomyZipUrl>(server_.origin("files.example.test") + path)};
  }

  static contracts::TaxonomySet set(const std::string& id, std::vector<contracts::TaxonomyZip> zips) {
    contracts::TaxonomySet s{.id = checked<contracts::SetId>(id)};
    s.zips = std::move(zips);
    return s;
  }

  // The result has two layers: the outer one is empty when the run was cancelled, the inner one
  // holds either the paths or the store's error. Callers must test the outer before they look into
  // the inner.
  EnsureSetZipsResult ensure(const std::vector<contracts::TaxonomySet>& sets,
                             runtime::CancellationToken cancel = {}) {
    // These pointers refer to the caller's sets. That holds even for a temporary list in the call,
    // because block_on returns only once the work is finished.
    std::vector<const contracts::TaxonomySet*> chosen;
    for (const auto& s : sets) chosen.push_back(&s);
    return rt_.block_on(ensure_set_zips(store_, fetcher_, std::move(chosen), cancel));
  }

  // The store's error of a run that must have failed.
  TaxonomyStoreError failure(const std::vector<contracts::TaxonomySet>& sets) {
    // Both unexpected outcomes throw, with a text that tells them apart. The order counts, since
    // `*r` may be read only after `r` is known to hold something.
    auto r = ensure(sets);
    if (!r) throw std::runtime_error("cancelled");
    if (*r) throw std::runtime_error("succeeded");
    return r->error();
  }

  // Counts exact matches of the request target; each comparison adds 0 or 1.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == path;
    return n;
  }

  runtime::Runtime rt_{4};
  // A log per test, so a test can expect an exact number of entries from its own downloads.
  egress::NetLog log_;
  HttpServer server_{pki()};
  fetcher::Fetcher fetcher_ = *fetcher::build_http_client(log_, test_client_options());
  test_support::TempDir dir_{"qen-taxonomy-test"};
  TaxonomyStore store_ = taxonomy_store_at(dir_.path());
};

TEST_F(TaxonomyStoreTest, PackagesArePathsNamedBySha256InSetThenPackageOrder) {
  const auto a1 = zip("/a1.zip", 70'000);
  const auto a2 = zip("/a2.zip", 1'000);
  const auto b1 = zip("/b1.zip", 2'000);
  // a1 stands in both sets, so four paths are wanted while there are three distinct files to fetch
  // and store.
  const std::vector sets{set("set-a", {a1, a2}), set("set-b", {b1, a1})};

  auto r = ensure(sets);
  // The message is built only on failure, and asks for error() only when the outer result holds a
  // failed inner one; otherwise the run was cancelled.
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().debug() : "cancelled");
  const fs::path zips = dir_.path() / "taxonomies" / "zips";
  const std::vector<fs::path> want{zips / (a1.sha256.str() + ".zip"), zips / (a2.sha256.str() + ".zip"),
                                   zips / (b1.sha256.str() + ".zip"), zips / (a1.sha256.str() + ".zip")};
  EXPECT_EQ(**r, want);
  EXPECT_EQ(test_support::read_file(want[0]), generated(70'000));
  EXPECT_EQ(test_support::read_file(want[2]), generated(2'000));
  EXPECT_EQ(requests_for("/a1.zip"), 1u) << "a package listed twice is fetched once";
  EXPECT_EQ(dir_entries(zips).size(), 3u) << "only the packages: no temporary file is left";

  // Every package is now present: nothing is fetched again.
  const auto before = server_.requests().size();
  // The second run must give the same four paths, the repeated one included, from the files on
  // disk alone.
  auto again = ensure(sets);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, want);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(TaxonomyStoreTest, DownloadsAreTaxonomyAccessesOfAnyHostInTheNetworkLog) {
  const auto a = zip("/a.zip", 500);
  // value() throws if the run was cancelled, and has_value() then checks that the store reported
  // no error.
  ASSERT_TRUE(ensure({set("s", {a})}).value().has_value());
  const auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].purpose, egress::NetLogPurpose::Taxonomy);
  EXPECT_EQ(entries[0].decision, egress::NetLogDecision::Trusted);
  EXPECT_EQ(entries[0].bytes, std::optional<std::uint64_t>(500));
}

TEST_F(TaxonomyStoreTest, APresentFileOfTheListedSizeIsUsedUnreadAndUnfetched) {
  const auto a = zip("/a.zip", 1'000);
  const fs::path path = taxonomy_zip_path(store_, a);
  test_support::write_file(path, std::string(1'000, 'x'));  // the size matches, the content does not
  auto r = ensure({set("s", {a})});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)[0], path);
  // No request, and below it the unchanged x bytes, show that the hash of a present file is not
  // checked: this content would not match it.
  EXPECT_EQ(requests_for("/a.zip"), 0u);
  EXPECT_EQ(test_support::read_file(path), std::string(1'000, 'x'));
}

TEST_F(TaxonomyStoreTest, AFileOfAnotherSizeIsReplacedByAFreshDownload) {
  const auto a = zip("/a.zip", 1'000);
  const fs::path path = taxonomy_zip_path(store_, a);
  // Three bytes against a listed 1'000, so the size alone marks this file as not present.
  test_support::write_file(path, "old");
  auto r = ensure({set("s", {a})});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(test_support::read_file(path), generated(1'000));
}

TEST_F(TaxonomyStoreTest, AFailedDownloadLeavesTheOldFileAsItWas) {
  auto a = zip("/a.zip", 1'000);
  // Replaces the good answer that zip() set up; the record still lists 1'000 bytes and their hash.
  server_.route("/a.zip", ScriptedResponse::text(503, "busy"));
  const fs::path path = taxonomy_zip_path(store_, a);
  test_support::write_file(path, "old");
  const auto e = failure({set("s", {a})});
  EXPECT_EQ(e.kind(), TaxonomyStoreError::Kind::Download);
  EXPECT_EQ(test_support::read_file(path), "old");
  // The old file is the sole entry, so the failed attempt left no temporary file beside it.
  EXPECT_EQ(dir_entries(store_.zips_dir()), std::vector<std::string>{path.filename().string()});
}

TEST_F(TaxonomyStoreTest, ALinkOrADirectoryAtThePackagePathIsNotTakenAsPresent) {
  const auto a = zip("/a.zip", 1'000);
  const fs::path path = taxonomy_zip_path(store_, a);
  const fs::path elsewhere = dir_.path() / "elsewhere.zip";
  test_support::write_file(elsewhere, std::string(1'000, 'x'));
  // The link's target has exactly the listed 1'000 bytes, so a test that followed links would
  // wrongly take the package as present.
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(zip_present_with_size(path, 1'000));

  auto r = ensure({set("s", {a})});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(requests_for("/a.zip"), 1u);
  EXPECT_FALSE(fs::is_symlink(path)) << "the download replaced the link, not its target";
  EXPECT_EQ(test_support::read_file(path), generated(1'000));
  EXPECT_EQ(test_support::read_file(elsewhere), std::string(1'000, 'x'));

  const auto b = zip("/b.zip", 2'000);
  const fs::path dir_path = taxonomy_zip_path(store_, b);
  fs::create_directory(dir_path);
  struct ::stat st {};
  ASSERT_EQ(::lstat(dir_path.c_str(), &st), 0);
  // Asks for the very size lstat reports for the directory, so the refusal can come only from the
  // file type and not from a size that happens to differ.
  EXPECT_FALSE(zip_present_with_size(dir_path, static_cast<std::uint64_t>(st.st_size)));
  const auto e = failure({set("s", {b})});
  EXPECT_EQ(requests_for("/b.zip"), 1u) << "a directory counts as absent, so the package is fetched";
  EXPECT_EQ(e.kind(), TaxonomyStoreError::Kind::Download);
}

TEST_F(TaxonomyStoreTest, ThePresenceTestWantsARegularFileOfExactlyTheSize) {
  const fs::path file = dir_.path() / "f";
  test_support::write_file(file, "12345");
  EXPECT_TRUE(zip_present_with_size(file, 5));
  EXPECT_FALSE(zip_present_with_size(file, 4));
  EXPECT_FALSE(zip_present_with_size(file, 6));
  // A wanted size of 0 must not make a missing file look like an empty one.
  EXPECT_FALSE(zip_present_with_size(dir_.path() / "missing", 0));
  // A FIFO reports size 0, which matches the size asked for, so the file type has to decide. A
  // presence test that opened it for reading would also block, as nothing writes to it.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(zip_present_with_size(dir_.path() / "fifo", 0));
}

TEST_F(TaxonomyStoreTest, AContentThatMissesItsPinIsRefusedAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::uint64_t listed_size;
    std::uint64_t served_size;
    std::string sha;  // empty: the SHA-256 of what is listed
  };
  // The first case serves the right number of bytes under the hash of 3'999 bytes, so the hash
  // alone can catch it. The other two miss the listed 4'000 by one byte in either direction.
  const Case cases[] = {
      {"wrong sha256", 4'000, 4'000, generated_sha256_hex(3'999)},
      {"body longer than listed", 4'000, 4'001, generated_sha256_hex(4'000)},
      {"body shorter than listed", 4'000, 3'999, generated_sha256_hex(4'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = zip("/p.zip", c.listed_size, c.sha);
    // Overrides the route zip() made from the listed size, so the record and the served body can
    // disagree.
    server_.route("/p.zip", ScriptedResponse::generated(c.served_size));
    const auto e = failure({set("nl-2024", {z})});
    ASSERT_EQ(e.kind(), TaxonomyStoreError::Kind::Download);
    EXPECT_EQ(e.message(), "could not download a zip of set nl-2024 from files.example.test");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->kind(), FetchError::Kind::ContentMismatch);
    // Also keeps the cases apart: the last two share one hash and so one path, and a 4'000-byte
    // file left by one would count as present in the next.
    EXPECT_TRUE(dir_entries(store_.zips_dir()).empty());
  }
}

TEST_F(TaxonomyStoreTest, ABadPackageRecordIsInvalidZipBeforeAnythingIsFetched) {
  const auto good = zip("/good.zip", 100);
  // The manifest's pattern only reads up to the first "/" after the host; the URL parser refuses the port.
  contracts::TaxonomyZip bad{checked<contracts::Sha256Hex>(generated_sha256_hex(101)), 100,
                             checked<contracts::TaxonomyZipUrl>("https://files.example.test:99999/bad.zip")};
  // The bad record comes first in the second set, after the first set is done. So the error must
  // name "second", while the package of "first" is already stored.
  const auto e = failure({set("first", {good}), set("second", {bad, good})});
  EXPECT_EQ(e.kind(), TaxonomyStoreError::Kind::InvalidZip);
  ASSERT_NE(e.set(), nullptr);
  EXPECT_EQ(e.set()->str(), "second");
  EXPECT_EQ(e.message(), "set second has a zip with an invalid url or sha256");
  // The packages before the failure stay and count as present next time.
  EXPECT_TRUE(zip_present_with_size(taxonomy_zip_path(store_, good), 100));
  // The one request comes from the first set.
  EXPECT_EQ(requests_for("/good.zip"), 1u);
}

TEST_F(TaxonomyStoreTest, ANetworkFailureNamesTheSetAndTheHostWithTheFetchErrorAsSource) {
  auto a = zip("/a.zip", 100);
  server_.route("/a.zip", ScriptedResponse::text(404, "gone"));
  const auto e = failure({set("kvk-2025", {a})});
  // Fatal on purpose: the lines below dereference source(), which is expected here because the
  // failure is a download.
  ASSERT_EQ(e.kind(), TaxonomyStoreError::Kind::Download);
  EXPECT_EQ(e.host(), "files.example.test");
  EXPECT_EQ(e.source()->status_code(), std::optional<std::uint16_t>(404));
  // The debug form nests the fetch error's own form, here Status(404), inside the store's.
  EXPECT_EQ(e.debug(),
            "Download { set: SetId(\"kvk-2025\"), host: \"files.example.test\", source: Status(404) }");
}

TEST_F(TaxonomyStoreTest, CancellingDuringADownloadLeavesNoTemporaryFile) {
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  // The server stops after 200'000 of 1'048'576 bytes, so the download cannot complete before the
  // cancellation arrives.
  stall.stall_after = 200'000;
  auto a = zip("/a.zip", 1 << 20);
  server_.route("/a.zip", stall);
  runtime::CancellationToken token;
  // Cancelling needs a second thread, because ensure() blocks this one until the run ends.
  std::thread canceller([&] {
    eventually([&] {
      for (const auto& name : dir_entries(store_.zips_dir())) {
        std::error_code ec;
        // The file may vanish between the listing and the size query. With an error code file_size
        // then returns the largest value, which is above 0, so `ec` must be checked as well.
        if (name.starts_with(".qen-download-") && fs::file_size(store_.zips_dir() / name, ec) > 0 && !ec)
          return true;
      }
      return false;
    });
    // Runs whatever the wait above came to, so the stalled download is released in either case.
    token.cancel();
  });
  auto r = ensure({set("s", {a})}, token);
  // Joined before the checks, since the thread uses `token` by reference and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  EXPECT_FALSE(r.has_value()) << "cancelled, not a store error";
  EXPECT_TRUE(dir_entries(store_.zips_dir()).empty());
}

TEST_F(TaxonomyStoreTest, AnAlreadyCancelledTokenFetchesNothing) {
  auto a = zip("/a.zip", 100);
  runtime::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(ensure({set("s", {a})}, token).has_value());
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(TaxonomyDownloadTimeLimit, IsTheSizeAtTenKibPerSecondButAtLeastFiveMinutes) {
  struct Case {
    std::uint64_t size;
    std::chrono::seconds limit;
  };
  // Whole seconds, rounded down: 300 s times 10'240 bytes is 3'072'000, so the floor holds up to
  // 3'082'239 (still 300) and 3'082'240 gives 301. The largest size shows that the division leaves
  // a count that fits in std::chrono::seconds.
  const Case cases[] = {
      {0, 300s},
      {1'048'576, 300s},
      {3'072'000, 300s},
      {3'082'239, 300s},
      {3'082'240, 301s},
      {104'857'600, 10'240s},
      {UINT64_MAX, std::chrono::seconds(UINT64_MAX / 10240)},
  };
  for (const auto& c : cases) EXPECT_EQ(taxonomy_download_time_limit(c.size), c.limit) << c.size;
}

TEST(TaxonomyStoreErrorTexts, DisplayAndDebugForms) {
  const auto set = checked<contracts::SetId>("rj-2025");
  struct Case {
    TaxonomyStoreError error;
    std::string message;
    std::string debug;
  };
  // Each row pins the text for display and the debug form. The display text of an Io error leaves
  // out the system's reason, which appears in the debug form alone.
  const Case cases[] = {
      {TaxonomyStoreError::disk_full(), "the disk is full", "DiskFull"},
      {TaxonomyStoreError::download(set, "www.nltaxonomie.nl", FetchError::timeout()),
       "could not download a zip of set rj-2025 from www.nltaxonomie.nl",
       "Download { set: SetId(\"rj-2025\"), host: \"www.nltaxonomie.nl\", source: Timeout }"},
      {TaxonomyStoreError::invalid_zip(set), "set rj-2025 has a zip with an invalid url or sha256",
       "InvalidZip(SetId(\"rj-2025\"))"},
      {TaxonomyStoreError::io(std::make_error_code(std::errc::permission_denied)),
       "could not read or write the taxonomy store", "Io(Permission denied)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_taxonomy_store_error(c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TaxonomyZipPath, IsTheLowerCaseSha256UnderZips) {
  const TaxonomyStore store("/data/taxonomies");
  // Sixty-four hex digits, the length of a SHA-256, so the record check accepts it.
  const std::string sha(64, 'a');
  const contracts::TaxonomyZip z{checked<contracts::Sha256Hex>(sha), 1,
                                 checked<contracts::TaxonomyZipUrl>("https://x.example/")};
  EXPECT_EQ(taxonomy_zip_path(store, z), fs::path("/data/taxonomies/zips") / (sha + ".zip"));
  EXPECT_EQ(store.fetched_dir(), fs::path("/data/taxonomies/fetched"));
}

}  // namespace
}  // namespace qen::taxonomy
