// The open-report job as a whole, with the scripted fake generator: the report choice, the identity, the
// cache hit and miss, the recent list, and the job's end at every cancellation point.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/open_report/open_report_job.h"
#include "core/open_report/viewer_branding.h"
#include "desktop/recent_list.h"
#include "tests/support/eventually.h"
#include "tests/support/open_job_env/open_job_env.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;
using test_support::OpenJobEnv;
using Outcome = std::expected<OpenOutcome, OpenError>;

std::vector<OpenPhase> phases(std::initializer_list<int> values) {
  std::vector<OpenPhase> out;
  for (int v : values) out.push_back(static_cast<OpenPhase>(v));
  return out;
}

json inspect_call(std::vector<std::string> reports, const std::string& kind = "package") {
  json refs = json::array();
  for (const auto& r : reports) refs.push_back({{"path", r}});
  return {{"method", "inspect"}, {"result", {{"kind", kind}, {"reports", refs}}}};
}
json hash_call() { return {{"method", "hash"}, {"result", {{"reportPackageHash", "QUJDREVGR0hJSktM"}}}}; }
// A generate reply with a viewer whose page links `html_extra`.
json generate_call(const std::string& title = "Annual report 2024", const std::string& html_extra = "") {
  return {{"method", "generate"},
          {"viewer_files", {"index.html"}},
          {"title", title},
          {"write_files",
           {{"index.html", "<html><head>" + html_extra + "</head><body>report</body></html>"},
            {"brindle.js", "document.head.innerHTML += '" + std::string(kViewportTag) + "';"}}}};
}

class OpenReportJob : public ::testing::Test {
 protected:
  OpenReportJob() { env_.report_path = env_.write_zip("annual.zip", {{"a/report.xhtml", "<html/>"}}); }

  Outcome run(OpenContext& ctx) { return rt_.block_on(run_open_report(ctx)); }
  Outcome open() {
    OpenContext ctx = env_.context();
    return run(ctx);
  }
  // The job on a thread of its own, for tests that act while it waits.
  std::future<Outcome> start(OpenContext& ctx) {
    return std::async(std::launch::async, [this, &ctx] { return rt_.block_on(run_open_report(ctx)); });
  }

  // Nothing of the job is left: no job directory, no generator process, no staging directory.
  void expect_nothing_left() {
    EXPECT_TRUE(eventually([&] { return env_.job_dirs().empty(); }))
        << ::testing::PrintToString(env_.job_dirs());
    EXPECT_TRUE(eventually([&] { return env_.sidecars_gone(); }));
    EXPECT_TRUE(env_.staging_dirs().empty());
  }
  std::vector<desktop::RecentEntry> recent() const { return *desktop::read_recent_list(env_.recent); }
  std::uint64_t open_count(const std::string& entry) {
    return viewer_cache::lock_open_entries(env_.open_entries).count(entry);
  }

  runtime::Runtime rt_{4};
  OpenJobEnv env_{rt_};
};

TEST_F(OpenReportJob, AReportIsGeneratedStoredAndRecordedAndItsSecondOpeningIsACacheHit) {
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), generate_call("  Annual report 2024 ")});
  auto first = open();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(env_.phases(), phases({0, 1, 2, 3}));
  EXPECT_TRUE(env_.choice->questions().empty());  // one report: nobody is asked
  EXPECT_EQ(first->title, "Annual report 2024");
  EXPECT_EQ(first->report_package_hash, "QUJDREVGR0hJSktM");
  EXPECT_EQ(first->skipped_assets, 0u);
  EXPECT_TRUE(first->viewer.recent_result);
  EXPECT_EQ(open_count(first->viewer.entry), 1u);
  EXPECT_TRUE(fs::exists(first->viewer.viewer_dir / "index.html"));
  EXPECT_TRUE(fs::exists(first->viewer.viewer_dir / "brindle.config.json"));
  EXPECT_TRUE(fs::exists(first->viewer.viewer_dir / "branding.css"));
  ASSERT_EQ(env_.cache_entries().size(), 1u);
  const auto key = env_.cache_entries().front().meta.key.base;
  EXPECT_EQ(key.content_sha256.size(), 64u);
  EXPECT_EQ(key.report_path, "a/report.xhtml");
  EXPECT_EQ(key.app_version, "0.1.0");

  auto listed = recent();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, env_.report_path.string());
  EXPECT_EQ(listed[0].title, "Annual report 2024");
  EXPECT_EQ(listed[0].identity.report_hash, key.content_sha256);
  EXPECT_EQ(listed[0].identity.chosen_report, "a/report.xhtml");
  EXPECT_EQ(listed[0].package_hash, "QUJDREVGR0hJSktM");
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "generate"}));
  expect_nothing_left();

  env_.clear_phases();
  auto second = open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(env_.phases(), phases({0, 1}));
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "generate", "inspect", "hash"}));
  EXPECT_EQ(second->viewer.entry, first->viewer.entry);
  EXPECT_EQ(second->title, "Annual report 2024");
  EXPECT_EQ(second->report_package_hash, "QUJDREVGR0hJSktM");
  EXPECT_TRUE(second->unavailable_hosts.empty());
  EXPECT_EQ(open_count(first->viewer.entry), 2u);
  EXPECT_EQ(recent().size(), 1u);
  expect_nothing_left();
}

struct ChoiceCase {
  const char* name;
  std::optional<std::string> answer;
  std::optional<OpenError::Kind> error;  // nothing: the job succeeds with the answer
  bool shown_as_cancelled = false;
};

class ReportChoice : public OpenReportJob, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ReportChoice, TheAnswerMustBeOneOfTheOfferedReports) {
  const auto& c = GetParam();
  env_.scenario({inspect_call({"a/report.xhtml", "b/report.xhtml"}), hash_call(), generate_call()});
  env_.choice->preset(c.answer);
  auto outcome = open();
  EXPECT_EQ(env_.choice->questions(),
            (std::vector<std::vector<std::string>>{{"a/report.xhtml", "b/report.xhtml"}}));
  if (c.error) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), *c.error);
    EXPECT_EQ(job_error_to_contract(outcome.error()).has_value(), !c.shown_as_cancelled);
    EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect"}));
    EXPECT_TRUE(env_.cache_entries().empty());
  } else {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(env_.cache_entries().front().meta.key.base.report_path, *c.answer);
    EXPECT_EQ(recent().front().identity.chosen_report, *c.answer);
  }
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReportChoice,
    ::testing::Values(ChoiceCase{"offered", "b/report.xhtml", std::nullopt},
                      ChoiceCase{"not_offered", "c/report.xhtml", OpenError::Kind::ChoiceNotOffered},
                      ChoiceCase{"differs_in_case", "B/report.xhtml", OpenError::Kind::ChoiceNotOffered},
                      ChoiceCase{"unanswered", std::nullopt, OpenError::Kind::ChoiceUnanswered, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenReportJob, TheClockIsPausedForExactlyTheReportQuestion) {
  env_.scenario({inspect_call({"a/report.xhtml", "b/report.xhtml"}), hash_call(), generate_call()});
  OpenContext ctx = env_.context();
  auto job = start(ctx);
  ASSERT_TRUE(env_.choice->wait_for_open_question());
  EXPECT_TRUE(ctx.clock.paused());
  EXPECT_EQ(ctx.clock.open_pauses(), 1u);
  env_.choice->answer("a/report.xhtml");
  auto outcome = job.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(ctx.clock.paused());
  EXPECT_EQ(ctx.clock.open_pauses(), 0u);
}

TEST_F(OpenReportJob, AFileWithoutAReportEndsAfterProgressZeroAndLeavesNoJobDirectory) {
  env_.scenario({inspect_call({})});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::NotAReport);
  EXPECT_EQ(job_error_to_contract(outcome.error())->code, contracts::ErrorCode::NotAnIxbrlReport);
  EXPECT_EQ(env_.phases(), phases({0}));
  // The job directory is gone when the job returns, not only a moment later.
  EXPECT_TRUE(env_.job_dirs().empty());
  expect_nothing_left();
}

TEST_F(OpenReportJob, ADocumentGetsNoHashCallAndNoChosenReportOrPackageHash) {
  env_.report_path = env_.write_input("annual.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"/>");
  env_.scenario({inspect_call({"annual.xhtml"}, "document"), generate_call()});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "generate"}));
  EXPECT_EQ(env_.calls()[0]["params"]["kind"], "document");
  EXPECT_FALSE(outcome->report_package_hash);
  auto listed = recent();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].identity.chosen_report);
  EXPECT_FALSE(listed[0].package_hash);
  EXPECT_EQ(listed[0].identity.report_hash, env_.cache_entries().front().meta.key.base.content_sha256);
}

TEST_F(OpenReportJob, AViewerDeletedBehindTheCacheIsGeneratedAgain) {
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), generate_call()});
  auto first = open();
  ASSERT_TRUE(first) << first.error();
  viewer_cache::release_open_entry(env_.open_entries, first->viewer.entry);
  fs::remove_all(first->viewer.viewer_dir);

  auto second = open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(env_.methods(),
            (std::vector<std::string>{"inspect", "hash", "generate", "inspect", "hash", "generate"}));
  EXPECT_NE(second->viewer.entry, first->viewer.entry);
  EXPECT_TRUE(fs::exists(second->viewer.viewer_dir / "index.html"));
  // The new viewer superseded the broken entry of the same report.
  ASSERT_EQ(env_.cache_entries().size(), 1u);
  EXPECT_EQ(env_.cache_entries().front().name, second->viewer.entry);
  expect_nothing_left();
}

TEST_F(OpenReportJob, AFailedRecentListWriteStillOpensTheViewer) {
  fs::create_directories(env_.recent.path());  // a directory in the file's place
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), generate_call()});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->viewer.recent_result);
  EXPECT_EQ(open_count(outcome->viewer.entry), 1u);
}

TEST_F(OpenReportJob, ADamagedArchiveIsInvalidInputAndStartsNoGenerator) {
  env_.report_path = env_.write_input("broken.zip", std::string("PK\3\4") + std::string(200, 'x'));
  env_.scenario({inspect_call({"a/report.xhtml"})});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::InvalidInput);
  EXPECT_TRUE(env_.calls().empty());
  EXPECT_EQ(env_.phases(), phases({0}));
  expect_nothing_left();
}

TEST_F(OpenReportJob, AGeneratorErrorFailsTheJobWithItsCode) {
  env_.scenario({inspect_call({"a/report.xhtml"}),
                 hash_call(),
                 {{"method", "generate"}, {"error", "PROCESSING_FAILED"}}});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::Sidecar);
  EXPECT_EQ(job_error_to_contract(outcome.error())->code, contracts::ErrorCode::ProcessingFailed);
  EXPECT_TRUE(env_.cache_entries().empty());
  EXPECT_TRUE(recent().empty());
  expect_nothing_left();
}

TEST_F(OpenReportJob, ExternalAssetsAreLocalisedBeforeTheStore) {
  test_support::ScriptedResponse style;
  style.headers = {{"Content-Type", "text/css"}};
  style.body = "p{}";
  env_.https.route("/style.css", style);
  const std::string link =
      "<link rel=\"stylesheet\" href=\"" + env_.https.origin("files.example.test") + "/style.css\">";
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), generate_call("t", link)});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->skipped_assets, 0u);
  const std::string page = test_support::read_file(outcome->viewer.viewer_dir / "index.html");
  EXPECT_NE(page.find("assets/"), std::string::npos) << page;
  EXPECT_EQ(page.find("example.test"), std::string::npos) << page;
}

// Cancellation at each wait of the job: it ends as cancelled (shown without an error code), and leaves no
// job directory, no generator process, no staging directory and no entry counted as open.
struct CancelCase {
  const char* name;
  json calls;  // empty: a viewer that links a style sheet whose download stalls
  // Set up before the job starts (routes, probes); returns when the job has reached the point.
  std::function<bool(OpenJobEnv&)> reached;
};

bool call_made(OpenJobEnv& env, const std::string& method) {
  return eventually([&] {
    for (const auto& m : env.methods()) {
      if (m == method) return true;
    }
    return false;
  });
}

json holding(std::string method) { return {{"method", std::move(method)}, {"hold", true}}; }

std::string link_to(const std::string& origin, const std::string& path) {
  return "<link rel=\"stylesheet\" href=\"" + origin + path + "\">";
}

class CancelAt : public OpenReportJob, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelAt, TheJobEndsCancelledAndLeavesNothingBehind) {
  const auto& c = GetParam();
  std::promise<void> release_store;
  std::shared_future<void> store_released = release_store.get_future().share();
  std::atomic<bool> store_reached{false};
  env_.store_probe = [&](viewer_cache::StoreStage stage, const fs::path&) {
    if (stage != viewer_cache::StoreStage::StagingCreated) return;
    store_reached = true;
    store_released.wait();
  };
  test_support::ScriptedResponse slow;
  slow.headers = {{"Content-Type", "text/css"}};
  slow.body = std::string(4096, ' ');
  slow.stall_after = 10;
  env_.https.route("/slow.css", slow);
  env_.scenario(
      !c.calls.empty()
          ? c.calls
          : json::array({inspect_call({"a/report.xhtml"}), hash_call(),
                         generate_call("t", link_to(env_.https.origin("files.example.test"), "/slow.css"))}));
  OpenContext ctx = env_.context();
  auto job = start(ctx);
  bool reached = false;
  if (std::string(c.name) == "finishing") {
    reached = eventually([&] { return store_reached.load(); });
  } else {
    reached = c.reached(env_);
  }
  EXPECT_TRUE(reached) << "the job did not reach the point";
  ctx.cancel.cancel();
  if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    release_store.set_value();
    FAIL() << "the job did not end";
  }
  auto outcome = job.get();
  release_store.set_value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::Cancelled);
  EXPECT_FALSE(job_error_to_contract(outcome.error()));
  expect_nothing_left();
  EXPECT_TRUE(
      eventually([&] { return viewer_cache::lock_open_entries(env_.open_entries).entries().empty(); }));
  EXPECT_FALSE(ctx.clock.paused());
  EXPECT_TRUE(recent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, CancelAt,
    ::testing::Values(
        CancelCase{"inspect", json::array({holding("inspect")}),
                   [](OpenJobEnv& env) { return call_made(env, "inspect"); }},
        CancelCase{"choice", json::array({inspect_call({"a/report.xhtml", "b/report.xhtml"})}),
                   [](OpenJobEnv& env) { return env.choice->wait_for_open_question(); }},
        CancelCase{"package_hash", json::array({inspect_call({"a/report.xhtml"}), holding("hash")}),
                   [](OpenJobEnv& env) { return call_made(env, "hash"); }},
        CancelCase{"generate",
                   json::array({inspect_call({"a/report.xhtml"}), hash_call(), holding("generate")}),
                   [](OpenJobEnv& env) { return call_made(env, "generate"); }},
        CancelCase{
            "asset_consent",
            json::array(
                {inspect_call({"a/report.xhtml"}), hash_call(),
                 generate_call("t", "<link rel=\"stylesheet\" href=\"https://fonts.example.test/a.css\">")}),
            [](OpenJobEnv& env) { return env.consent->wait_for_open_question(); }},
        CancelCase{"asset_download", json::array(),
                   [](OpenJobEnv& env) {
                     return eventually([&] {
                       for (const auto& r : env.https.requests()) {
                         if (r.target == "/slow.css") return true;
                       }
                       return false;
                     });
                   }},
        CancelCase{
            "finishing", json::array({inspect_call({"a/report.xhtml"}), hash_call(), generate_call()}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qen::open_report
