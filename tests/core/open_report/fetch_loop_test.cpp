// The discovery fetch loop against the scripted fake sidecar and a loopback HTTPS server: passes,
// what is fetched and handed to the next generator run, what counts as attempted or missing, the limits
// (attempted URLs, passes, files, bytes, time), cache paths, and what happens to fetched files when
// generation fails or the job is cancelled.

#include "core/open_report/fetch_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/open_report/consent.h"
#include "tests/core/open_report/step_fixture.h"
#include "tests/support/eventually.h"

namespace qen::open_report::testing {
namespace {

using contracts::MissingResource;
using namespace std::chrono_literals;

// state_ belongs to the fixture and not to a call, so tests can inspect it after a loop has ended,
// and a second loop in the same test continues from it.
class FetchLoop : public StepFixture {
 protected:
  std::expected<FetchLoopOutcome, OpenError> loop(std::vector<MissingResource> list) {
    return run(discovery_fetch_loop(ctx(), inputs_, std::move(list), state_));
  }
  // A resource on the loopback server under files.example.test, stored at <name> in the cache.
  MissingResource served(const std::string& name, const std::string& body = "<schema/>") {
    // The server path and the cache path differ: "a.xsd" is served at /a.xsd and cached as
    // files/a.xsd.
    https_.route("/" + name, ScriptedResponse::text(200, body, "application/xml"));
    return unserved(name);
  }
  // Registers no route. The fetch finds nothing unless the test scripts that path itself, as the
  // tests for slow, large and broken responses do.
  MissingResource unserved(const std::string& name, const std::string& host = "files.example.test") {
    return MissingResource{"files/" + name, url(host, "/" + name)};
  }
  static json as_json(const std::vector<MissingResource>& list) {
    json out = json::array();
    for (const auto& r : list) out.push_back(missing(r.cache_path, r.url));
    return out;
  }
  // The scripted reply to one discover run. An empty list means nothing is missing any more, and
  // the loop then goes on to generate.
  static json discover(const std::vector<MissingResource>& still_missing) {
    return json{{"method", "discover"}, {"missing", as_json(still_missing)}};
  }
  static json viewer() {
    return json{{"method", "generate"}, {"viewer_files", {"index.html"}}, {"title", "Annual"}};
  }
  // Cache paths are relative to the fetched directory.
  fs::path cached(const MissingResource& r) const { return store_.fetched_dir() / r.cache_path; }

  GeneratorInputs inputs_ = inputs();
  FetchLoopState state_;
};

// Pass 1 fetches a and b, and discover then names c. Pass 2 fetches c, discover names nothing, and
// generate builds the viewer: two passes and three generator calls.
TEST_F(FetchLoop, FetchesWhatIsMissingAndHandsItToTheNextGeneratorRuns) {
  const auto a = served("a.xsd", "A");
  const auto b = served("b.xsd", "B");
  const auto c = served("c.xsd", "C");
  // The generator still lacks c after a and b arrived; once c is there it builds the viewer.
  scenario(json::array({discover({c}), discover({}), viewer()}));
  auto r = loop({a, b});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<GeneratedViewer>(*r));
  EXPECT_EQ(std::get<GeneratedViewer>(*r), (GeneratedViewer{job_dir_ / "out", {"index.html"}, "Annual"}));

  // The local name hides the fixture's method from here on, so the method is reached through this.
  const json calls = this->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["method"], "discover");
  // The files the generator found in the cache at that call: c is absent here and present in the
  // next one, so each pass finished before its discover began.
  EXPECT_EQ(calls[0]["cache_files"], json({"files/a.xsd", "files/b.xsd"}));
  EXPECT_EQ(calls[1]["cache_files"], json({"files/a.xsd", "files/b.xsd", "files/c.xsd"}));
  EXPECT_EQ(calls[2]["method"], "generate");
  EXPECT_EQ(calls[2]["cache_files"], json({"files/a.xsd", "files/b.xsd", "files/c.xsd"}));
  EXPECT_EQ(test_support::read_file(cached(c)), "C");
  EXPECT_EQ(state_.fetched.size(), 3u);
  EXPECT_TRUE(state_.attempted.empty()) << "URLs that were fetched are not counted as attempted";
  EXPECT_EQ(state_.passes, 2u);
  EXPECT_TRUE(state_.answered);
  // Download is reported once per pass, not once per file.
  EXPECT_EQ(phases(), (std::vector{OpenPhase::Download, OpenPhase::Download, OpenPhase::Viewer}));
}

TEST_F(FetchLoop, AFileAlreadyInTheCacheIsNotFetchedAgainAndCountsAsAttempted) {
  const auto a = served("a.xsd");
  fs::create_directories(cached(a).parent_path());
  // Differs from the served body, so a second download would show in the content.
  test_support::write_file(cached(a), "from an earlier job");
  auto r = loop({a});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<FetchLoopStopped>(*r), (FetchLoopStopped{{a}, {}}))
      << "a pass that fetched nothing stops";
  EXPECT_EQ(requests_for("/a.xsd"), 0u);
  // Attempted although no request was sent, so the URL also uses up part of the attempt limit.
  EXPECT_TRUE(fetch_was_attempted(state_, a.url));
  EXPECT_EQ(test_support::read_file(cached(a)), "from an earlier job");
  EXPECT_TRUE(calls().empty()) << "no discover after a pass that fetched nothing";
}

// Runs the loop twice over one state: first the host has to wait, then consent is given and the
// same resource is fetched.
TEST_F(FetchLoop, HostsThatNeedConsentWaitAndAreFetchedOnceAllowed) {
  const auto fresh = served("n.xsd");
  // Same server and path as the route above but under a host the policy does not know, so only
  // consent stands in the way.
  const MissingResource asked{"files/n.xsd", url("new.example.test", "/n.xsd")};
  auto first = loop({asked});
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<FetchLoopStopped>(*first), (FetchLoopStopped{{asked}, {"new.example.test"}}));
  // A waiting URL must not be marked as attempted, since the second loop still has to fetch it.
  EXPECT_FALSE(fetch_was_attempted(state_, asked.url));
  EXPECT_TRUE(https_.requests().empty());

  port_->preset(egress::ConsentAnswer::Once);
  // The answer changes the job's policy, which is how the next loop learns of it.
  auto allowed = run(obtain_consent(ctx(), contracts::ConsentPurpose::Taxonomy, {"new.example.test"}));
  ASSERT_TRUE(allowed && std::holds_alternative<ConsentAllowed>(*allowed));
  scenario(json::array({discover({}), viewer()}));
  auto second = loop({asked});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<GeneratedViewer>(*second));
  EXPECT_EQ(requests_for("/n.xsd"), 1u);
  (void)fresh;
}

// Seven resources fail in seven ways within one pass. The sets checked below show which failures
// count as missing, which as attempted, and which as a failed lookup.
TEST_F(FetchLoop, RefusedHostsBadUrlsAndFailedFetchesAreRecordedByKind) {
  policy_->refused = {"bad.example.test"};
  policy_->trusted.insert("unknown.test");  // resolves nowhere under the test lookup
  https_.route("/gone.xsd", ScriptedResponse::text(410, "gone"));
  https_.route("/broken.xsd", ScriptedResponse::text(500, "oops"));
  const MissingResource refused{"r.xsd", url("bad.example.test", "/r.xsd")};
  // Refused for being an address literal, without any entry in the policy.
  const MissingResource literal{"l.xsd", "https://127.0.0.1/l.xsd"};
  // The space in the host makes the URL unparsable.
  const MissingResource unparsable{"u.xsd", "https://exa mple.test/u.xsd"};
  const auto not_found = unserved("none.xsd");
  const MissingResource gone{"files/gone.xsd", url("files.example.test", "/gone.xsd")};
  const MissingResource broken{"files/broken.xsd", url("files.example.test", "/broken.xsd")};
  const MissingResource lookup{"k.xsd", "https://www.unknown.test/k.xsd"};
  // Trusted under its exact name, so that the fetch gets as far as the lookup instead of waiting
  // for consent.
  policy_->trusted.insert("www.unknown.test");

  auto r = loop({refused, literal, unparsable, not_found, gone, broken, lookup});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<FetchLoopStopped>(*r)) << "every fetch failed: the loop stops at once";
  EXPECT_EQ(state_.passes, 1u);
  // Missing covers the refused host, the literal, the resource that is not there and the 410. The
  // 500, the unparsable URL and the failed lookup are left out.
  EXPECT_EQ(state_.missing, (UrlSet{refused.url, literal.url, not_found.url, gone.url}));
  EXPECT_EQ(state_.attempted,
            (UrlSet{literal.url, unparsable.url, not_found.url, gone.url, broken.url, lookup.url}))
      << "a refused host is not attempted";
  EXPECT_EQ(state_.lookup_failed, (UrlSet{lookup.url}));
  EXPECT_TRUE(state_.answered);

  // The refusals are in the network log with purpose taxonomy.
  std::size_t refusals = 0;
  for (const auto& e : log_.snapshot()) {
    EXPECT_EQ(e.purpose, egress::NetLogPurpose::Taxonomy);
    if (e.decision == egress::NetLogDecision::Refused) ++refusals;
  }
  // The unparsable URL and the failed lookup add no refusal.
  EXPECT_EQ(refusals, 2u) << "the refused host and the address literal";
}

// Each pass adds 20 failed URLs, so five passes reach exactly 100, which is still allowed. In the
// sixth, 20 more files arrive first (120 in all), and then the first absent one is number 101.
TEST_F(FetchLoop, TheHundredAndFirstAttemptedUrlEndsTheJobWhateverThePasses) {
  // Every generator run reports 40 new resources: 20 that arrive and 20 that do not exist.
  int next = 0;
  // One counter numbers both kinds of name, so no URL comes up twice and every failure adds a new
  // attempted entry.
  const auto batch = [&] {
    std::vector<MissingResource> list;
    for (int i = 0; i < 20; ++i) list.push_back(served("ok" + std::to_string(next++) + ".xsd"));
    for (int i = 0; i < 20; ++i) list.push_back(unserved("no" + std::to_string(next++) + ".xsd"));
    return list;
  };
  const auto first = batch();
  json calls = json::array();
  for (int pass = 0; pass < 6; ++pass) calls.push_back(discover(batch()));
  scenario(calls);

  auto r = loop(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::FetchLimit);
  EXPECT_EQ(state_.attempted.size(), 101u);
  EXPECT_EQ(state_.fetched.size(), 120u);
  // The pass that hits this limit is counted, unlike one stopped by the file limit.
  EXPECT_EQ(state_.passes, 6u);
}

// Pass n fetches r[n-1] and the discover after it names r[n]. After pass 15 the generator still
// lacks r[15], and the loop stops with it unresolved instead of failing.
TEST_F(FetchLoop, TheSixteenthPassIsNeverStarted) {
  std::vector<MissingResource> r;
  for (int i = 0; i <= 15; ++i) r.push_back(served("p" + std::to_string(i) + ".xsd"));
  json calls = json::array();
  for (int i = 1; i <= 15; ++i) calls.push_back(discover({r[i]}));
  scenario(calls);

  auto out = loop({r[0]});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::get<FetchLoopStopped>(*out), (FetchLoopStopped{{r[15]}, {}}));
  EXPECT_EQ(state_.passes, 15u);
  // The discover after the fifteenth pass still runs; it is what names the resource left over.
  EXPECT_EQ(this->calls().size(), 15u);
  EXPECT_EQ(requests_for("/p15.xsd"), 0u);
  EXPECT_EQ(phases(), std::vector<OpenPhase>(15, OpenPhase::Download));
}

TEST_F(FetchLoop, ACachePathOutsideTheCacheDirectoryEndsTheJob) {
  // One path climbs out directly, one is absolute, and one goes down a level and then up two, so a
  // check of the first component alone would miss it.
  for (const char* cache_path : {"../x.xsd", "/tmp/x.xsd", "a/../../x.xsd"}) {
    SCOPED_TRACE(cache_path);
    // The URL itself is served and allowed, which leaves the cache path as the only reason to
    // fail.
    auto r = loop({MissingResource{cache_path, served("x.xsd").url}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::UnsafeCachePath);
    EXPECT_EQ(job_error_to_contract(r.error())->code, contracts::ErrorCode::ProcessingFailed);
  }
  // The path is checked before any request is sent.
  EXPECT_EQ(requests_for("/x.xsd"), 0u);
}

// With a limit of 1, a is taken and b meets the limit, so b and c are handed back. The interrupted
// pass stays at 0, so resuming after consent does not use up an extra pass.
TEST_F(FetchLoop, TheFileLimitStopsThePassWhichThenDoesNotCount) {
  const auto a = served("a.xsd");
  const auto b = served("b.xsd");
  const auto c = served("c.xsd");
  state_.budget.file_limit = 1;
  auto r = loop({a, b, c});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<FetchLoopFileLimit>(*r), (FetchLoopFileLimit{{b, c}, {}}));
  EXPECT_EQ(state_.passes, 0u);
  EXPECT_EQ(state_.budget.files, 1u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FetchLoop, AResponseOverItsCapOrAFetchOverItsTimeIsTheFetchLimit) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    fetcher::FetchBudget budget;
  };
  fetcher::FetchBudget small = fetcher::FetchBudget::discovery();
  // The body below is 11 bytes, one over this cap.
  small.request_byte_cap = 10;
  fetcher::FetchBudget quick = fetcher::FetchBudget::discovery();
  quick.wait_rule = fetcher::WaitRule::total(200ms);
  ScriptedResponse slow = ScriptedResponse::text(200, "x");
  // The response head comes after 3 s, well beyond the 200 ms the whole fetch may take.
  slow.head_delay = 3s;
  const Case cases[] = {
      {"over the byte cap", ScriptedResponse::text(200, std::string(11, 'x')), small},
      {"over the time", slow, quick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https_.route("/limit.xsd", c.response);
    // A fresh state keeps the first case's attempts and counts out of the second; the case's
    // budget then replaces the default one.
    state_ = FetchLoopState{};
    state_.budget = c.budget;
    auto r = loop({unserved("limit.xsd")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::FetchLimit);
    // A fetch that was cut off leaves nothing under the final name.
    EXPECT_FALSE(fs::exists(cached(unserved("limit.xsd"))));
  }
}

TEST_F(FetchLoop, AFailedDiscoverOrGenerateRemovesTheFilesThisJobFetched) {
  const auto earlier = served("earlier.xsd");
  fs::create_directories(cached(earlier).parent_path());
  // Written directly and not through the loop, so it is not among this job's fetched files and
  // must survive the cleanup.
  test_support::write_file(store_.fetched_dir() / "files" / "other-job.xsd", "kept");
  struct Case {
    const char* name;
    json calls;
  };
  const Case cases[] = {
      {"discover fails", json::array({{{"method", "discover"}, {"error", "PROCESSING_FAILED"}}})},
      {"generate fails",
       json::array({discover({}), {{"method", "generate"}, {"error", "PROCESSING_FAILED"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded by the previous case.
    fs::remove(job_dir_ / "fake-calls.jsonl");
    scenario(c.calls);
    state_ = FetchLoopState{};
    auto r = loop({served("a.xsd"), served("b.xsd")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenError::Kind::Sidecar);
    EXPECT_TRUE(state_.fetched.empty());
    // Compares the whole listing: both fetched files are gone, no temporary file is left, and the
    // other job's file remains.
    EXPECT_EQ(test_support::dir_entries(store_.fetched_dir() / "files"),
              std::vector<std::string>{"other-job.xsd"});
  }
}

TEST_F(FetchLoop, CancellingDuringADownloadKeepsWhatWasFetchedAndLeavesNoTemporaryFile) {
  const auto a = served("a.xsd", "A");
  ScriptedResponse stall = ScriptedResponse::generated(1 << 20);
  // The body is 1,048,576 bytes and stops after 100,000, so the second download is certain to be
  // unfinished when the job is cancelled.
  stall.stall_after = 100'000;
  https_.route("/big.xsd", stall);
  const auto big = unserved("big.xsd");
  std::thread canceller([&] {
    test_support::eventually(
        [&] {
          // The first resource is in place and the second one's body has begun to arrive.
          const auto names = test_support::dir_entries(store_.fetched_dir() / "files");
          std::error_code ec;
          // The temporary name starts with a dot and so sorts before "a.xsd". A size above zero
          // shows that the body is arriving and the file was not merely created.
          return names.size() == 2 && names[0].starts_with(".qen-download-") && names[1] == "a.xsd" &&
                 fs::file_size(store_.fetched_dir() / "files" / names[0], ec) > 0 && !ec;
        },
        20s);
    // Cancels even if the wait above ran out, so the stalled download cannot hold the test thread
    // in the loop.
    ctx().cancel.cancel();
  });
  auto r = loop({a, big});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_EQ(test_support::dir_entries(store_.fetched_dir() / "files"), std::vector<std::string>{"a.xsd"});
  EXPECT_EQ(state_.fetched.size(), 1u);
}

// Cancellation keeps the fetched file, whereas a discover that fails removes it.
TEST_F(FetchLoop, CancellingDuringDiscoverKeepsTheFetchedFiles) {
  const auto a = served("a.xsd", "A");
  scenario(json::array({{{"method", "discover"}, {"hold", true}}}));
  std::thread canceller([&] {
    // The recorded call shows that the download is over and the generator is running, so the
    // cancellation falls into the discover run.
    test_support::eventually([&] { return calls().size() == 1; }, 20s);
    ctx().cancel.cancel();
  });
  auto r = loop({a});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_EQ(test_support::read_file(cached(a)), "A");
}

}  // namespace
}  // namespace qen::open_report::testing
