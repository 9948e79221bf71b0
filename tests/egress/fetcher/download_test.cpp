// Body limits and downloads: declared lengths, caps, pins, budgets, content types, time-outs and
// cancellation, and what is left on disk in each case.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "egress/fetcher/fetcher.h"
#include "tests/egress/fetcher/fetch_test_env.h"
#include "tests/support/temp_dir.h"

namespace qen::fetcher::testing {
namespace {

using namespace std::chrono_literals;
using egress::NetLogDecision;
using egress::NetLogPurpose;

std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(test_support::generated_byte(i));
  return s;
}

ContentPin pin_of_generated(std::uint64_t size) { return *parse_sha256_hex(test_support::generated_sha256_hex(size), size); }

class DownloadTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{4};
  egress::NetLog log_;
  HttpServer server_{pki()};
  Fetcher fetcher_ = *build_http_client(log_, test_client_options());
  TempDir dir_;

  std::string url(const std::string& path) { return server_.origin("files.example.test") + path; }

  // GET (any host) and then read the body into memory under `limit`.
  std::expected<std::string, FetchError> read(const std::string& path, BodyLimit limit) {
    auto task = [](Fetcher f, url::Url u, BodyLimit limit) -> runtime::Task<std::expected<std::string, FetchError>> {
      auto clock = FetchClock::per_wait(5s);
      auto r = co_await fetch_with_clock(f, AdmitPolicy::any_host(), std::move(u), clock, NetLogPurpose::Manifest);
      if (!r) co_return std::unexpected(r.error());
      co_return co_await read_body_bounded(std::move(r->response), std::move(r->admission), std::move(limit), clock);
    };
    return rt_.block_on(task(fetcher_, parse_url(url(path)), std::move(limit)));
  }

  // GET (any host) and download into `dest` under `limit` and `clock`.
  runtime::Task<std::expected<std::uint64_t, FetchError>> download_task(std::string path, fs::path dest, BodyLimit limit,
                                                                        FetchClock clock) {
    auto f = fetcher_;
    auto u = parse_url(url(path));
    auto target = split_parent_and_name(dest);
    if (!target) co_return std::unexpected(target.error());
    auto r = co_await fetch_with_clock(f, AdmitPolicy::any_host(), std::move(u), clock, NetLogPurpose::Taxonomy);
    if (!r) co_return std::unexpected(r.error());
    co_return co_await download_body_to_file(std::move(r->response), std::move(r->admission), std::move(limit), clock,
                                             std::move(*target));
  }
  std::expected<std::uint64_t, FetchError> download(const std::string& path, const fs::path& dest, BodyLimit limit,
                                                    FetchClock clock = FetchClock::per_wait(5s)) {
    return rt_.block_on(download_task(path, dest, std::move(limit), clock));
  }
};

TEST_F(DownloadTest, ADeclaredLengthOfExactlyTheCapIsReadOneMoreIsRefusedUnread) {
  server_.route("/cap", ScriptedResponse::generated(1000));
  server_.route("/over", ScriptedResponse::generated(1001));
  auto ok = read("/cap", BodyLimit::capped(1000));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, generated(1000));
  auto over = read("/over", BodyLimit::capped(1000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the response is too large");
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].bytes, 1000u);
  EXPECT_FALSE(entries[1].bytes) << "nothing was read";
}

TEST_F(DownloadTest, AnUndeclaredBodyIsCutAtTheCap) {
  for (auto framing : {ScriptedResponse::Framing::Chunked, ScriptedResponse::Framing::CloseDelimited}) {
    ScriptedResponse exact = ScriptedResponse::generated(5000);
    exact.framing = framing;
    exact.chunk_size = 1024;
    ScriptedResponse over = ScriptedResponse::generated(5001);
    over.framing = framing;
    over.chunk_size = 1024;
    server_.route("/exact", exact);
    server_.route("/over", over);
    EXPECT_TRUE(read("/exact", BodyLimit::capped(5000)));
    auto r = read("/over", BodyLimit::capped(5000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the response is too large");
  }
}

TEST_F(DownloadTest, ADeclaredLengthOverTheBudgetFailsBeforeAnyFileExists) {
  server_.route("/big.zip", ScriptedResponse::generated(10485761));
  FetchBudget budget = FetchBudget::assets();
  auto r = download("/big.zip", dir_.path() / "big.zip", BodyLimit::budgeted(budget.request_byte_cap, budget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many bytes for one request");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
  EXPECT_EQ(budget.job_bytes, 0u);
}

TEST_F(DownloadTest, APinnedDownloadAppearsOnlyCompleteAndVerified) {
  constexpr std::uint64_t size = 3'000'000;
  server_.route("/pkg.zip", ScriptedResponse::generated(size));
  const fs::path dest = dir_.path() / "pkg.zip";
  write_file(dest, "old content");

  // Right size, other digest: the old file stays and no temporary file is left.
  ContentPin wrong = pin_of_generated(size);
  wrong.sha256[7] ^= 1;
  auto bad = download("/pkg.zip", dest, body_hasher_new(wrong));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the content differs from its pinned size or sha256");
  EXPECT_EQ(read_file(dest), "old content");
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"pkg.zip"});

  // A declared length other than the pinned size fails before a file is made.
  auto short_pin = download("/pkg.zip", dest, body_hasher_new(pin_of_generated(size - 1)));
  ASSERT_FALSE(short_pin);
  EXPECT_EQ(short_pin.error().kind(), FetchError::Kind::ContentMismatch);

  // The right pin replaces the old file.
  auto good = download("/pkg.zip", dest, body_hasher_new(pin_of_generated(size)));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, size);
  EXPECT_EQ(read_file(dest), generated(size));
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"pkg.zip"});
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].bytes, size) << "the bytes received are logged even when the pin fails";
  EXPECT_EQ(entries[2].bytes, size);
}

TEST_F(DownloadTest, AChunkedBodyLongerThanThePinFailsWhileStreaming) {
  ScriptedResponse resp = ScriptedResponse::generated(200'000);
  resp.framing = ScriptedResponse::Framing::Chunked;
  server_.route("/long", resp);
  auto r = download("/long", dir_.path() / "f", body_hasher_new(pin_of_generated(100'000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FetchError::Kind::ContentMismatch);
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

// Files this process writes may grow to `limit` bytes only (writes past it fail with EFBIG instead of
// raising SIGXFSZ); both are restored afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(DownloadTest, AFailedFileWriteFailsTheDownloadAndLeavesNoFileWhicheverPieceItHits) {
  // Without a pin nothing but the write's own result shows the loss, also for the last piece written.
  for (const std::uint64_t size : {(1u << 20) + 1, 3u << 20}) {
    SCOPED_TRACE(size);
    server_.route("/big", ScriptedResponse::generated(size));
    const fs::path dest = dir_.path() / "big.bin";
    FileSizeLimit limit(1 << 20);
    auto r = download("/big", dest, BodyLimit::capped(size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not write the download");
    EXPECT_TRUE(test_support::dir_entries(dir_.path()).empty());
  }
}

TEST_F(DownloadTest, ACancelledDownloadLeavesNoTemporaryFileAndOneLogEntry) {
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  stall.stall_after = 200'000;
  server_.route("/stall", stall);
  runtime::CancellationToken token;
  std::thread canceller([&] {
    // Cancel once the temporary file exists and bytes have arrived.
    eventually([&] {
      for (const auto& e : dir_entries(dir_.path())) {
        std::error_code ec;
        if (e.starts_with(".qen-download-") && fs::file_size(dir_.path() / e, ec) > 0 && !ec) return true;
      }
      return false;
    });
    token.cancel();
  });
  auto r = rt_.block_on(runtime::race_cancel(
      token, download_task("/stall", dir_.path() / "f.zip", BodyLimit::capped(1 << 20), FetchClock::per_wait(10s))));
  canceller.join();
  EXPECT_FALSE(r);
  EXPECT_TRUE(dir_entries(dir_.path()).empty()) << (dir_entries(dir_.path()).empty() ? "" : dir_entries(dir_.path())[0]);
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, NetLogDecision::Trusted);
  ASSERT_TRUE(entries[0].bytes);
  EXPECT_GT(*entries[0].bytes, 0u);
  EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));
}

TEST_F(DownloadTest, AStalledBodyTimesOutPerWait) {
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  stall.stall_after = 50'000;
  server_.route("/stall", stall);
  const auto start = std::chrono::steady_clock::now();
  auto r = download("/stall", dir_.path() / "f.zip", BodyLimit::capped(1 << 20), FetchClock::per_wait(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

TEST_F(DownloadTest, ABodyCutShortIsAConnectionFailure) {
  ScriptedResponse cut = ScriptedResponse::generated(1000);
  cut.declared_length = 5000;
  cut.close = true;
  server_.route("/cut", cut);
  auto r = download("/cut", dir_.path() / "f.zip", BodyLimit::capped(1 << 20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection failed");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

// --- fetch_missing_resource ------------------------------------------------------------------------------

class MissingResourceTest : public DownloadTest {
 protected:
  egress::HostPolicy policy_ = [] {
    egress::HostPolicy p;
    p.trusted = {"files.example.test"};
    return p;
  }();

  std::expected<FetchedFile, FetchError> fetch(FetchBudget& budget, const std::string& path, fs::path dest, bool check,
                                               NetLogPurpose purpose = NetLogPurpose::Asset) {
    return rt_.block_on(fetch_missing_resource(fetcher_, policy_, budget, parse_url(url(path)), std::move(dest), check, purpose));
  }
};

TEST_F(MissingResourceTest, AcceptedStylesAreFetchedThroughRedirectsAndCounted) {
  ScriptedResponse css = ScriptedResponse::text(200, "body{color:red}", "TEXT/CSS; charset=utf-8");
  server_.route("/style.css", css);
  server_.route("/old.css", ScriptedResponse::redirect(301, "/style.css"));
  FetchBudget budget = FetchBudget::assets();
  auto r = fetch(budget, "/old.css", dir_.path() / "a.css", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->final_url.href(), url("/style.css"));
  EXPECT_EQ(r->bytes, 15u);
  EXPECT_EQ(read_file(dir_.path() / "a.css"), "body{color:red}");
  EXPECT_EQ(budget.files, 1u);
  EXPECT_EQ(budget.job_bytes, 15u);
  auto entries = log_.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].decision, NetLogDecision::Allowed);
  EXPECT_EQ(entries[1].purpose, NetLogPurpose::Asset);
  EXPECT_EQ(entries[1].bytes, 15u);
}

TEST_F(MissingResourceTest, ATotalRuleBoundsTheWholeFetchAPerWaitRuleEachWait) {
  // Ten chunks 80 ms apart: every wait is short, the whole body takes about 0.7 s.
  ScriptedResponse slow = ScriptedResponse::generated(10 * 1000, "image/png");
  slow.chunk_size = 1000;
  slow.chunk_delay = 80ms;
  server_.route("/slow.png", slow);
  FetchBudget total = FetchBudget::assets();
  total.wait_rule = WaitRule::total(350ms);
  auto r = fetch(total, "/slow.png", dir_.path() / "a.png", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timed out");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
  FetchBudget per_wait = FetchBudget::assets();
  per_wait.wait_rule = WaitRule::per_wait(350ms);
  auto ok = fetch(per_wait, "/slow.png", dir_.path() / "b.png", true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bytes, 10'000u);
}

TEST_F(MissingResourceTest, OtherContentTypesAreRefusedWhenChecked) {
  server_.route("/bin", ScriptedResponse::text(200, "x", "application/octet-stream"));
  ScriptedResponse untyped;
  untyped.body = "x";
  server_.route("/untyped", untyped);
  server_.route("/odd", ScriptedResponse::text(200, "x", "text/css\x80"));
  for (const char* path : {"/bin", "/untyped", "/odd"}) {
    FetchBudget budget = FetchBudget::assets();
    auto r = fetch(budget, path, dir_.path() / "x", true);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "the content type is not accepted");
    EXPECT_EQ(budget.files, 0u);
    EXPECT_TRUE(dir_entries(dir_.path()).empty());
  }
  FetchBudget discovery = FetchBudget::discovery();
  EXPECT_TRUE(fetch(discovery, "/bin", dir_.path() / "x", false, NetLogPurpose::Taxonomy));
}

TEST_F(MissingResourceTest, TheFileLimitStopsBeforeTheRequest) {
  server_.route("/f", ScriptedResponse::text(200, "f"));
  FetchBudget budget = FetchBudget::discovery();
  budget.files = 999;
  EXPECT_TRUE(fetch(budget, "/f", dir_.path() / "1000th", false));
  EXPECT_EQ(budget.files, 1000u);
  auto r = fetch(budget, "/f", dir_.path() / "1001st", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many files for one job");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "1001st"));
}

TEST_F(MissingResourceTest, TheJobByteLimitSpansFetches) {
  server_.route("/a.png", ScriptedResponse::generated(800, "image/png"));
  FetchBudget budget = FetchBudget::assets();
  budget.job_byte_limit = 1500;
  EXPECT_TRUE(fetch(budget, "/a.png", dir_.path() / "1.png", true));
  auto r = fetch(budget, "/a.png", dir_.path() / "2.png", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many bytes for one job");
  EXPECT_EQ(budget.job_bytes, 1600u) << "bytes actually received are counted";
  EXPECT_FALSE(fs::exists(dir_.path() / "2.png"));
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"1.png"});
}

TEST_F(MissingResourceTest, NothingIsRequestedForAMissingDirectoryOrAHostThatNeedsConsent) {
  server_.route("/f", ScriptedResponse::text(200, "f"));
  FetchBudget budget = FetchBudget::discovery();
  auto r = fetch(budget, "/f", dir_.path() / "missing" / "f", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the destination directory does not exist");
  auto consent = rt_.block_on(fetch_missing_resource(fetcher_, policy_, budget,
                                                     parse_url(server_.origin("cdn.example.test") + "/f"),
                                                     dir_.path() / "f", false, NetLogPurpose::Taxonomy));
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().message(), "cdn.example.test needs consent");
  EXPECT_EQ(server_.connection_count(), 0u);
  EXPECT_TRUE(log_.snapshot().empty());
}

}  // namespace
}  // namespace qen::fetcher::testing
