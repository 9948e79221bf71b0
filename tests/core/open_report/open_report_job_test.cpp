// The open-report job as a whole, with the scripted fake generator: the report choice, the identity, the
// cache hit and miss, the recent list, and the job's end at every cancellation point.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/open_report/open_report_job.h"
#include "core/open_report/viewer_branding.h"
#include "stores/recent_list.h"
#include "tests/support/eventually.h"
#include "tests/support/open_job_env/open_job_env.h"

namespace qen::open_report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;
using test_support::OpenJobEnv;
using Outcome = std::expected<OpenOutcome, OpenError>;

// Writes expected phases as digits by casting each to OpenPhase. The digits are the enumerators'
// underlying values, so inserting or reordering an enumerator shifts what every phases({...})
// expectation in these tests means, without a compile error.
std::vector<OpenPhase> phases(std::initializer_list<int> values) {
  std::vector<OpenPhase> out;
  for (int v : values) out.push_back(static_cast<OpenPhase>(v));
  return out;
}

// Builds the scripted answer to an inspect call, with each path wrapped in an object of its own.
// The list starts as json::array(), so a call with no reports still yields an empty array and not
// null; the no-report test depends on that.
json inspect_call(std::vector<std::string> reports, const std::string& kind = "package") {
  json refs = json::array();
  for (const auto& r : reports) refs.push_back({{"path", r}});
  return {{"method", "inspect"}, {"result", {{"kind", kind}, {"reports", refs}}}};
}
// The entrypoints stand beside the method, not under a result. Left empty, the script names no
// taxonomy; given the entrypoint from serve_taxonomy, it names one below the prefix that the
// served set declares.
json detect_call(std::vector<std::string> entrypoints = {}) {
  return {{"method", "detect"}, {"entrypoints", entrypoints}};
}
// The tests compare this same literal with the outcome's report_package_hash and with package_hash
// in the recent list, so a change here has to be repeated in those expectations.
json hash_call() { return {{"method", "hash"}, {"result", {{"reportPackageHash", "QUJDREVGR0hJSktM"}}}}; }
std::string link_to(const std::string& origin, const std::string& path) {
  return "<link rel=\"stylesheet\" href=\"" + origin + path + "\">";
}
// A generate reply with a viewer whose page links `html_extra`.
json generate_call(const std::string& title = "Annual report 2024", const std::string& html_extra = "") {
  // html_extra lands unescaped inside the page's head, which is where link_to's stylesheet links
  // belong. The script file is built from kViewportTag itself and not from a copied string, so the
  // fake viewer keeps up when that constant changes.
  return {{"method", "generate"},
          {"viewer_files", {"index.html"}},
          {"title", title},
          {"write_files",
           {{"index.html", "<html><head>" + html_extra + "</head><body>report</body></html>"},
            {"brindle.js", "document.head.innerHTML += '" + std::string(kViewportTag) + "';"}}}};
}

// Shares one environment between all openings within a test. Cache, recent list, open-entry counts
// and the log of generator calls therefore carry over from one open() to the next, which is what
// lets a test compare a first opening with a second.
class OpenReportJob : public ::testing::Test {
 protected:
  // The default input is a zip with a single report. A test that needs other input assigns
  // env_.report_path before it calls open() or env_.context().
  OpenReportJob() { env_.report_path = env_.write_zip("annual.zip", {{"a/report.xhtml", "<html/>"}}); }

  Outcome run(OpenContext& ctx) { return rt_.block_on(run_open_report(ctx)); }
  // Each opening gets a fresh context, with its own clock and cancellation. A test that has to
  // look at either one makes the context itself and passes it to run() or start().
  Outcome open() {
    OpenContext ctx = env_.context();
    return run(ctx);
  }
  // The job on a thread of its own, for tests that act while it waits.
  std::future<Outcome> start(OpenContext& ctx) {
    // The lambda holds ctx by reference, so the context must outlive the job. Declare it before
    // the future: locals are destroyed in reverse order, and the destructor of a future from
    // std::async waits for its thread, so the job has ended before the context goes.
    return std::async(std::launch::async, [this, &ctx] { return rt_.block_on(run_open_report(ctx)); });
  }

  // Nothing of the job is left: no job directory, no generator process, no staging directory.
  void expect_nothing_left() {
    // Job directories and generator processes may vanish a moment after the job returns, so both
    // are polled. Staging directories are checked once, after those waits.
    EXPECT_TRUE(eventually([&] { return env_.job_dirs().empty(); }))
        << ::testing::PrintToString(env_.job_dirs());
    EXPECT_TRUE(eventually([&] { return env_.sidecars_gone(); }));
    EXPECT_TRUE(env_.staging_dirs().empty());
  }
  // Dereferences the read result unchecked, so the list must be readable. The test that puts a
  // directory in the list's place does not call this helper.
  std::vector<stores::RecentEntry> recent() const { return *stores::read_recent_list(env_.recent); }
  // The temporary from lock_open_entries lives only to the end of this statement, so nothing stays
  // held between checks. Openings add up: two openings of one entry without a release give 2.
  std::uint64_t open_count(const std::string& entry) {
    return viewer_cache::lock_open_entries(env_.open_entries).count(entry);
  }

  // The environment is constructed from the runtime, so rt_ must be declared first. Destruction
  // runs in reverse, which keeps the runtime alive until env_ is gone.
  runtime::Runtime rt_{4};
  OpenJobEnv env_{rt_};
};

TEST_F(OpenReportJob, AReportIsGeneratedStoredAndRecordedAndItsSecondOpeningIsACacheHit) {
  // The title is given with blanks around it on purpose: the outcome and the recent list must both
  // show it trimmed. The script is set only once, so the inspect and hash calls of the second
  // opening are answered from these same four entries.
  env_.scenario(
      {inspect_call({"a/report.xhtml"}), hash_call(), detect_call(), generate_call("  Annual report 2024 ")});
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
  // Plain auto makes a copy of the key, so it stays valid after the temporary list of entries is
  // destroyed at the end of the statement.
  const auto key = env_.cache_entries().front().meta.key.base;
  // A SHA-256 digest written in hexadecimal is 32 bytes of two digits each, hence 64 characters.
  EXPECT_EQ(key.content_sha256.size(), 64u);
  EXPECT_EQ(key.report_path, "a/report.xhtml");
  EXPECT_EQ(key.app_version, env_.app_version);

  auto listed = recent();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, env_.report_path.string());
  EXPECT_EQ(listed[0].title, "Annual report 2024");
  EXPECT_EQ(listed[0].identity.report_hash, key.content_sha256);
  EXPECT_EQ(listed[0].identity.chosen_report, "a/report.xhtml");
  EXPECT_EQ(listed[0].package_hash, "QUJDREVGR0hJSktM");
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "detect", "generate"}));
  expect_nothing_left();

  // Only the phases are reset; the log of generator calls runs on. The second opening must
  // therefore show phases 0 and 1 alone, while the log grows from four calls to six. The missing
  // detect and generate calls are the proof of a cache hit.
  env_.clear_phases();
  auto second = open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(env_.phases(), phases({0, 1}));
  EXPECT_EQ(env_.methods(),
            (std::vector<std::string>{"inspect", "hash", "detect", "generate", "inspect", "hash"}));
  EXPECT_EQ(second->viewer.entry, first->viewer.entry);
  EXPECT_EQ(second->title, "Annual report 2024");
  EXPECT_EQ(second->report_package_hash, "QUJDREVGR0hJSktM");
  EXPECT_TRUE(second->unavailable_hosts.empty());
  // The first outcome's hold on the entry was not released, so the second opening raises the count
  // from 1 to 2. The recent list, by contrast, keeps one line for the same report.
  EXPECT_EQ(open_count(first->viewer.entry), 2u);
  EXPECT_EQ(recent().size(), 1u);
  expect_nothing_left();
}

// One answer to the report question and what must come of it. An empty answer stands for a
// question left unanswered. That case is still an error inside the job, but shown_as_cancelled
// says that job_error_to_contract must return nothing for it.
struct ChoiceCase {
  const char* name;
  std::optional<std::string> answer;
  std::optional<OpenError::Kind> error;  // nothing: the job succeeds with the answer
  bool shown_as_cancelled = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure message, in place of the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ReportChoice : public OpenReportJob, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ReportChoice, TheAnswerMustBeOneOfTheOfferedReports) {
  const auto& c = GetParam();
  env_.scenario(
      {inspect_call({"a/report.xhtml", "b/report.xhtml"}), hash_call(), detect_call(), generate_call()});
  env_.choice->preset(c.answer);
  auto outcome = open();
  // One question is asked, offering the reports in the order inspect gave them.
  EXPECT_EQ(env_.choice->questions(),
            (std::vector<std::vector<std::string>>{{"a/report.xhtml", "b/report.xhtml"}}));
  if (c.error) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), *c.error);
    EXPECT_EQ(job_error_to_contract(outcome.error()).has_value(), !c.shown_as_cancelled);
    // A refused or absent answer ends the job before the package hash is requested, so inspect is
    // the only call made and nothing reaches the cache.
    EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect"}));
    EXPECT_TRUE(env_.cache_entries().empty());
  } else {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(env_.cache_entries().front().meta.key.base.report_path, *c.answer);
    EXPECT_EQ(recent().front().identity.chosen_report, *c.answer);
  }
  expect_nothing_left();
}

// The answer is compared exactly: "B/report.xhtml" is refused although "b/report.xhtml" was
// offered. The names become parts of test names, so they are limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReportChoice,
    ::testing::Values(ChoiceCase{"offered", "b/report.xhtml", std::nullopt},
                      ChoiceCase{"not_offered", "c/report.xhtml", OpenError::Kind::ChoiceNotOffered},
                      ChoiceCase{"differs_in_case", "B/report.xhtml", OpenError::Kind::ChoiceNotOffered},
                      ChoiceCase{"unanswered", std::nullopt, OpenError::Kind::ChoiceUnanswered, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenReportJob, TheClockIsPausedForExactlyTheReportQuestion) {
  env_.scenario(
      {inspect_call({"a/report.xhtml", "b/report.xhtml"}), hash_call(), detect_call(), generate_call()});
  OpenContext ctx = env_.context();
  auto job = start(ctx);
  ASSERT_TRUE(env_.choice->wait_for_open_question());
  // The job is blocked on the question in its own thread, so the pause can be observed here
  // without a race against the answer. The count of open pauses must be 1 now and back at 0 once
  // the job is done.
  EXPECT_TRUE(ctx.clock.paused());
  EXPECT_EQ(ctx.clock.open_pauses(), 1u);
  env_.choice->answer("a/report.xhtml");
  auto outcome = job.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(ctx.clock.paused());
  EXPECT_EQ(ctx.clock.open_pauses(), 0u);
}

TEST_F(OpenReportJob, AFileWithoutAReportEndsAfterProgressZeroAndLeavesNoJobDirectory) {
  // The inspect call itself succeeds; it is the empty report list that the job turns into
  // NotAReport, still within phase 0.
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
  env_.scenario({inspect_call({"annual.xhtml"}, "document"), detect_call(), generate_call()});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "detect", "generate"}));
  // The kind is a parameter of the request, so the job must have told a document from a package
  // before the generator gave its first answer.
  EXPECT_EQ(env_.calls()[0]["params"]["kind"], "document");
  EXPECT_FALSE(outcome->report_package_hash);
  auto listed = recent();
  ASSERT_EQ(listed.size(), 1u);
  // A document has no report inside it to choose, so its identity in the recent list rests on the
  // content hash alone, the same hash that the cache key holds.
  EXPECT_FALSE(listed[0].identity.chosen_report);
  EXPECT_FALSE(listed[0].package_hash);
  EXPECT_EQ(listed[0].identity.report_hash, env_.cache_entries().front().meta.key.base.content_sha256);
}

TEST_F(OpenReportJob, AViewerDeletedBehindTheCacheIsGeneratedAgain) {
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), detect_call(), generate_call()});
  auto first = open();
  ASSERT_TRUE(first) << first.error();
  // Brings the count from 1 back to 0, so the entry is not in use when the second opening has to
  // replace it.
  viewer_cache::release_open_entry(env_.open_entries, first->viewer.entry);
  fs::remove_all(first->viewer.viewer_dir);

  auto second = open();
  ASSERT_TRUE(second) << second.error();
  // Eight calls are two full runs of four: the entry whose viewer directory is missing counts as a
  // miss, and the job goes on to detect and generate again.
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "detect", "generate", "inspect",
                                                      "hash", "detect", "generate"}));
  EXPECT_NE(second->viewer.entry, first->viewer.entry);
  EXPECT_TRUE(fs::exists(second->viewer.viewer_dir / "index.html"));
  // The new viewer superseded the broken entry of the same report.
  ASSERT_EQ(env_.cache_entries().size(), 1u);
  EXPECT_EQ(env_.cache_entries().front().name, second->viewer.entry);
  expect_nothing_left();
}

TEST_F(OpenReportJob, AFailedRecentListWriteStillOpensTheViewer) {
  fs::create_directories(env_.recent.path());  // a directory in the file's place
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), detect_call(), generate_call()});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  // The failed write is reported through this flag and not as a job error. The viewer is stored by
  // then, so its entry is counted as open just as after a normal opening.
  EXPECT_FALSE(outcome->viewer.recent_result);
  EXPECT_EQ(open_count(outcome->viewer.entry), 1u);
}

TEST_F(OpenReportJob, ADamagedArchiveIsInvalidInputAndStartsNoGenerator) {
  // Four bytes of the ZIP local file header signature, then 200 bytes of filler: the file starts
  // like an archive but has no directory of entries that could be read.
  env_.report_path = env_.write_input("broken.zip", std::string("PK\3\4") + std::string(200, 'x'));
  env_.scenario({inspect_call({"a/report.xhtml"})});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::InvalidInput);
  // The script has an inspect answer ready, so an empty log shows that the job refused the archive
  // before it called the generator.
  EXPECT_TRUE(env_.calls().empty());
  EXPECT_EQ(env_.phases(), phases({0}));
  expect_nothing_left();
}

TEST_F(OpenReportJob, AJobPathThatIsNotUtf8FailsBeforeAnyGeneratorStarts) {
  // The byte 0xFF cannot occur in UTF-8, so each path below this root is invalid text. The jobs
  // directory is created beforehand, so that a missing directory cannot be the cause of the
  // failure.
  env_.local_root = env_.dir / "local-\xff";
  fs::create_directories(env_.local_root / "jobs");
  env_.scenario({inspect_call({"a/report.xhtml"})});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::Io);
  EXPECT_EQ(job_error_to_contract(outcome.error())->code, contracts::ErrorCode::InternalError);
  EXPECT_TRUE(env_.calls().empty());
  EXPECT_TRUE(env_.job_dirs().empty());
}

TEST_F(OpenReportJob, AGeneratorErrorFailsTheJobWithItsCode) {
  env_.scenario({inspect_call({"a/report.xhtml"}),
                 hash_call(),
                 detect_call(),
                 {{"method", "generate"}, {"error", "PROCESSING_FAILED"}}});
  auto outcome = open();
  ASSERT_FALSE(outcome);
  // The error kind only says that the generator failed; the code in its reply still has to come
  // through as ProcessingFailed. A failed run leaves neither a cache entry nor a line in the
  // recent list, so a later opening cannot hit a broken result.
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
  // No consent answer is prepared because this host does not raise a question. The package test
  // below shows the same: it links to this host too, yet sees one question, for the schemas host
  // only.
  const std::string link =
      "<link rel=\"stylesheet\" href=\"" + env_.https.origin("files.example.test") + "/style.css\">";
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), detect_call(), generate_call("t", link)});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->skipped_assets, 0u);
  const std::string page = test_support::read_file(outcome->viewer.viewer_dir / "index.html");
  // Both halves are needed: the page must point into assets/, and the remote host must be gone
  // from it altogether.
  EXPECT_NE(page.find("assets/"), std::string::npos) << page;
  EXPECT_EQ(page.find("example.test"), std::string::npos) << page;
}

TEST_F(OpenReportJob, AnAlwaysAnswerThatCannotBeStoredStillOpensTheViewerAndTravelsInTheOutcome) {
  test_support::ScriptedResponse style;
  style.headers = {{"Content-Type", "text/css"}};
  style.body = "p{}";
  env_.https.route("/cdn.css", style);
  fs::create_directories(env_.allowed_hosts.path());  // a directory in the file's place
  env_.consent->preset(egress::ConsentAnswer::Always);
  env_.scenario({inspect_call({"a/report.xhtml"}), hash_call(), detect_call(),
                 generate_call("t", link_to(env_.https.origin("cdn.example.test"), "/cdn.css"))});
  auto outcome = open();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(env_.consent->questions().size(), 1u);
  EXPECT_EQ(env_.consent->questions()[0].purpose, contracts::ConsentPurpose::Asset);
  // The answer still holds for this job, so the asset is fetched and none is skipped. Only
  // remembering the host failed, and the outcome carries that error beside a usable viewer.
  EXPECT_TRUE(outcome->always_allow_error);
  EXPECT_EQ(outcome->skipped_assets, 0u);
  EXPECT_EQ(test_support::read_file(outcome->viewer.viewer_dir / "index.html").find("cdn.example.test"),
            std::string::npos);
}

// The road of a report through everything: a package of two reports, taxonomy packages downloaded and
// checked, resources the generator misses fetched after one consent question, assets localised.
struct TaxonomyRoad {
  std::string entrypoint;
  std::string missing_url;
  std::vector<std::string> zip_paths;  // as the taxonomy store keeps them
};

// Two packages of one set on the trusted host, and a resource on a host that needs consent.
TaxonomyRoad serve_taxonomy(OpenJobEnv& env) {
  auto first = env.serve_zip("/nl/part1.zip", 3000);
  auto second = env.serve_zip("/nl/part2.zip", 5000);
  env.use_taxonomy_sets(
      {OpenJobEnv::taxonomy_set("nl-2024", {"https://xbrl.example.test/nl/"}, {first, second})});
  test_support::ScriptedResponse schema;
  schema.headers = {{"Content-Type", "application/xml"}};
  schema.body = "<schema/>";
  env.https.route("/ext/extra.xsd", schema);
  // The entrypoint lies below the prefix of the set, which ties the scripted report to the two
  // packages. The stored file names come from the SHA-256 of each zip, so they follow the content
  // and not the download path.
  return {"https://xbrl.example.test/nl/2024/entry.xsd",
          env.https.origin("schemas.example.test") + "/ext/extra.xsd",
          {"zips/" + first.sha256.str() + ".zip", "zips/" + second.sha256.str() + ".zip"}};
}

// The cache path is fixed while the URL is a parameter, so the URL has to be the missing_url from
// serve_taxonomy; any other would not match the path under which the resource is expected.
json missing_call(const std::string& method, const std::string& url) {
  return {{"method", method},
          {"missing", {{{"cachePath", "schemas.example.test/ext/extra.xsd"}, {"url", url}}}},
          {"missing_if_absent", true}};
}

TEST_F(OpenReportJob, APackageGoesTheWholeRoadAndItsSecondOpeningIsACacheHit) {
  auto road = serve_taxonomy(env_);
  test_support::ScriptedResponse style;
  style.headers = {{"Content-Type", "text/css"}};
  style.body = "p{color:red}";
  env_.https.route("/style.css", style);
  env_.report_path =
      env_.write_zip("annual.zip", {{"a/report.xhtml", "<html/>"}, {"b/report.xhtml", "<html/>"}});
  env_.scenario(
      {inspect_call({"a/report.xhtml", "b/report.xhtml"}), hash_call(), detect_call({road.entrypoint}),
       missing_call("generate", road.missing_url), missing_call("discover", road.missing_url),
       generate_call("Jaarverslag", link_to(env_.https.origin("files.example.test"), "/style.css"))});

  OpenContext ctx = env_.context();
  auto job = start(ctx);
  // The two questions come one after the other, and the job does not reach the consent question
  // until this one is answered. Waiting for each in turn keeps the test in step with the job.
  ASSERT_TRUE(env_.choice->wait_for_open_question());
  EXPECT_TRUE(ctx.clock.paused());
  env_.choice->answer("b/report.xhtml");
  ASSERT_TRUE(env_.consent->wait_for_open_question());
  EXPECT_TRUE(ctx.clock.paused());
  // One open pause, not two: the pause for the report choice was closed before the one for consent
  // was opened.
  EXPECT_EQ(ctx.clock.open_pauses(), 1u);
  env_.consent->answer(egress::ConsentAnswer::Once);
  auto first = job.get();
  ASSERT_TRUE(first) << first.error();

  // One question each, the clock running again afterwards.
  EXPECT_EQ(env_.choice->questions().size(), 1u);
  ASSERT_EQ(env_.consent->questions().size(), 1u);
  EXPECT_EQ(env_.consent->questions()[0].hosts, (std::vector<std::string>{"schemas.example.test"}));
  EXPECT_EQ(env_.consent->questions()[0].purpose, contracts::ConsentPurpose::Taxonomy);
  EXPECT_FALSE(ctx.clock.paused());

  // The packages were downloaded, checked and handed to the generator; the missing resource was fetched
  // before the last run.
  const auto calls = env_.calls();
  EXPECT_EQ(env_.methods(),
            (std::vector<std::string>{"inspect", "hash", "detect", "generate", "discover", "generate"}));
  for (const auto& zip : road.zip_paths) EXPECT_TRUE(fs::exists(env_.local_root / "taxonomies" / zip)) << zip;
  // Index 3 is the first generate run, after inspect, hash and detect; index 5 is the last one,
  // after discover. The packages must already be there for the first, the fetched resource only
  // for the last.
  EXPECT_EQ(calls[3]["params"]["taxonomyPackages"].size(), 2u);
  EXPECT_EQ(calls[3]["params"]["reportPath"], "b/report.xhtml");
  EXPECT_EQ(calls[5]["cache_files"], json::array({"schemas.example.test/ext/extra.xsd"}));

  // The asset was localised, the viewer branded and stored, the report recorded.
  const std::string page = test_support::read_file(first->viewer.viewer_dir / "index.html");
  EXPECT_EQ(page.find("example.test"), std::string::npos) << page;
  EXPECT_TRUE(fs::exists(first->viewer.viewer_dir / "brindle.config.json"));
  EXPECT_EQ(first->title, "Jaarverslag");
  EXPECT_EQ(first->completeness, viewer_cache::Completeness::Complete);
  EXPECT_TRUE(first->unavailable_hosts.empty());
  ASSERT_EQ(env_.cache_entries().size(), 1u);
  // The hashes of the set's zips are part of the cache key, so a stored viewer is bound to the
  // taxonomy packages it was made with.
  EXPECT_EQ(env_.cache_entries()[0].meta.key.sets, env_.set_zip_hashes);
  auto listed = recent();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identity.chosen_report, "b/report.xhtml");
  EXPECT_EQ(listed[0].package_hash, "QUJDREVGR0hJSktM");
  EXPECT_EQ(listed[0].title, "Jaarverslag");
  const auto phases_seen = env_.phases();
  ASSERT_GE(phases_seen.size(), 4u);
  // Only the first three phases have a fixed order here. Download must occur somewhere and Viewer
  // must come last, but how often phases repeat in between is left open.
  EXPECT_EQ(std::vector<OpenPhase>(phases_seen.begin(), phases_seen.begin() + 3), phases({0, 1, 2}));
  EXPECT_NE(std::find(phases_seen.begin(), phases_seen.end(), OpenPhase::Download), phases_seen.end());
  EXPECT_EQ(phases_seen.back(), OpenPhase::Viewer);
  expect_nothing_left();

  // The same file again: the same choice, then the cached viewer; no generator run beyond inspect and hash.
  env_.clear_phases();
  // The answer is set in advance because open() blocks this thread until the job ends, which
  // leaves nobody to answer while it waits.
  env_.choice->preset("b/report.xhtml");
  auto second = open();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(env_.phases(), phases({0, 1}));
  EXPECT_EQ(env_.methods(), (std::vector<std::string>{"inspect", "hash", "detect", "generate", "discover",
                                                      "generate", "inspect", "hash"}));
  EXPECT_EQ(second->viewer.entry, first->viewer.entry);
  EXPECT_EQ(env_.consent->questions().size(), 1u);
  EXPECT_EQ(recent().size(), 1u);
  expect_nothing_left();
}

// Cancellation at each wait of the job: it ends as cancelled (shown without an error code), and leaves no
// job directory, no generator process, no staging directory and no entry counted as open.
struct StoreGate {
  // Holds the store step still while the test cancels. The job's side sets reached and then waits
  // on released; the test polls reached, cancels, and calls open() to let the step go on.
  std::atomic<bool> reached{false};
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it.
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  void open() {
    // Setting a promise a second time throws, so call_once makes a repeated open() harmless.
    std::call_once(once, [this] { release.set_value(); });
  }
};

// One point at which the job can wait. The setup gets the environment so that it can add routes or
// prepare an answer before the script is loaded; reached polls for a visible sign that the job has
// arrived there.
struct CancelCase {
  const char* name;
  // Prepares the environment and gives the fake's calls.
  std::function<json(OpenJobEnv&)> setup;
  // Returns once the job has reached the point (false when it does not).
  std::function<bool(OpenJobEnv&, StoreGate&)> reached;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// Polls the log until the method shows up. This also works for a call that is held, since the fake
// logs the call without having answered it.
bool call_made(OpenJobEnv& env, const std::string& method) {
  return eventually([&] {
    for (const auto& m : env.methods()) {
      if (m == method) return true;
    }
    return false;
  });
}
bool requested(OpenJobEnv& env, const std::string& target) {
  return eventually([&] {
    for (const auto& r : env.https.requests()) {
      if (r.target == target) return true;
    }
    return false;
  });
}

// The fake receives this call but leaves it unanswered, so the job can get past it only by being
// cancelled.
json holding(std::string method) { return {{"method", std::move(method)}, {"hold", true}}; }

// A response that sends its head and a few bytes, then nothing.
test_support::ScriptedResponse stalling(std::string type, std::size_t size) {
  // The size must exceed the stall point of 10, or the body would be complete before the stall.
  // The callers use 3000 and 4096.
  test_support::ScriptedResponse r;
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = std::string(size, ' ');
  r.stall_after = 10;
  return r;
}

class CancelAt : public OpenReportJob, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelAt, TheJobEndsCancelledAndLeavesNothingBehind) {
  const auto& c = GetParam();
  StoreGate gate;
  // The probe captures the gate by reference. The gate is declared before the context and the
  // future, so it is destroyed after the job's thread has been joined. Other stages pass straight
  // through; only StagingCreated blocks.
  env_.store_probe = [&gate](viewer_cache::StoreStage stage, const fs::path&) {
    if (stage != viewer_cache::StoreStage::StagingCreated) return;
    gate.reached = true;
    gate.released.wait();
  };
  env_.scenario(c.setup(env_));
  OpenContext ctx = env_.context();
  auto job = start(ctx);
  // A plain EXPECT, so that a point not reached still leads to the cancellation and to the opening
  // of the gate. Returning here would leave the future's destructor waiting for a job that nobody
  // ends.
  EXPECT_TRUE(c.reached(env_, gate)) << "the job did not reach the point";
  ctx.cancel.cancel();
  // Measured before the gate opens. In the "finishing" case the store step is still blocked, so
  // the job has to return as cancelled without waiting for it.
  const bool ended = job.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before the assertion, because a failed ASSERT returns at once and the future's
  // destructor would then wait on a blocked store step.
  gate.open();
  ASSERT_TRUE(ended) << "the job did not end";
  auto outcome = job.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), OpenError::Kind::Cancelled) << outcome.error();
  EXPECT_FALSE(job_error_to_contract(outcome.error()));
  expect_nothing_left();
  // Polled, because a store step released only just now may still be undoing its work after the
  // job itself has returned.
  EXPECT_TRUE(
      eventually([&] { return viewer_cache::lock_open_entries(env_.open_entries).entries().empty(); }));
  EXPECT_FALSE(ctx.clock.paused());
  EXPECT_TRUE(recent().empty());
}

// Scripts the calls that come before a late waiting point: one report, so no choice question, and
// no entrypoints. The given call is the last one, where the job is meant to stop.
json one_report_until(json last) {
  return json::array({inspect_call({"a/report.xhtml"}), hash_call(), detect_call(), std::move(last)});
}

// The cases follow the order in which a job meets its waits. Each script ends at the call where
// the job should stop, or just before it, since later calls must not be reached.
INSTANTIATE_TEST_SUITE_P(
    Points, CancelAt,
    ::testing::Values(
        CancelCase{"inspect", [](OpenJobEnv&) { return json::array({holding("inspect")}); },
                   [](OpenJobEnv& env, StoreGate&) { return call_made(env, "inspect"); }},
        CancelCase{"choice",
                   [](OpenJobEnv&) {
                     return json::array({inspect_call({"a/report.xhtml", "b/report.xhtml"})});
                   },
                   [](OpenJobEnv& env, StoreGate&) { return env.choice->wait_for_open_question(); }},
        CancelCase{"package_hash",
                   [](OpenJobEnv&) {
                     return json::array({inspect_call({"a/report.xhtml"}), holding("hash")});
                   },
                   [](OpenJobEnv& env, StoreGate&) { return call_made(env, "hash"); }},
        CancelCase{"taxonomy_download",
                   [](OpenJobEnv& env) {
                     auto road = serve_taxonomy(env);
                     // Replaces the route that serve_taxonomy has just set up for the first
                     // package, so it must come after that call.
                     env.https.route("/nl/part1.zip", stalling("application/zip", 3000));
                     return json::array(
                         {inspect_call({"a/report.xhtml"}), hash_call(), detect_call({road.entrypoint})});
                   },
                   [](OpenJobEnv& env, StoreGate&) { return requested(env, "/nl/part1.zip"); }},
        CancelCase{"generate", [](OpenJobEnv&) { return one_report_until(holding("generate")); },
                   [](OpenJobEnv& env, StoreGate&) { return call_made(env, "generate"); }},
        CancelCase{"taxonomy_consent",
                   [](OpenJobEnv& env) {
                     auto road = serve_taxonomy(env);
                     return json::array({inspect_call({"a/report.xhtml"}), hash_call(),
                                         detect_call({road.entrypoint}),
                                         missing_call("generate", road.missing_url)});
                   },
                   [](OpenJobEnv& env, StoreGate&) { return env.consent->wait_for_open_question(); }},
        CancelCase{"resource_download",
                   [](OpenJobEnv& env) {
                     auto road = serve_taxonomy(env);
                     env.https.route("/ext/extra.xsd", stalling("application/xml", 4096));
                     // Answered in advance so that the job passes the consent question and stalls
                     // in the download behind it; the case before this one stops at the question
                     // itself.
                     env.consent->preset(egress::ConsentAnswer::Once);
                     return json::array({inspect_call({"a/report.xhtml"}), hash_call(),
                                         detect_call({road.entrypoint}),
                                         missing_call("generate", road.missing_url)});
                   },
                   [](OpenJobEnv& env, StoreGate&) { return requested(env, "/ext/extra.xsd"); }},
        CancelCase{"asset_consent",
                   [](OpenJobEnv&) {
                     // This origin is a plain string without a route on the test server: the job
                     // stops at the consent question, so no request for the stylesheet is due.
                     return one_report_until(
                         generate_call("t", link_to("https://fonts.example.test", "/a.css")));
                   },
                   [](OpenJobEnv& env, StoreGate&) { return env.consent->wait_for_open_question(); }},
        CancelCase{"asset_download",
                   [](OpenJobEnv& env) {
                     // The files host raises no consent question, so the job goes straight to the
                     // stalled download without a prepared answer.
                     env.https.route("/slow.css", stalling("text/css", 4096));
                     return one_report_until(
                         generate_call("t", link_to(env.https.origin("files.example.test"), "/slow.css")));
                   },
                   [](OpenJobEnv& env, StoreGate&) { return requested(env, "/slow.css"); }},
        CancelCase{
            "finishing", [](OpenJobEnv&) { return one_report_until(generate_call()); },
            [](OpenJobEnv&, StoreGate& gate) { return eventually([&] { return gate.reached.load(); }); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qen::open_report
