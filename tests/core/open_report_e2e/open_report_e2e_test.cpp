// The open-report job end to end with the real bundled generator: the sample KVK micro package opened
// through `run_open_report`, its taxonomy sets resolved from a test manifest whose packages (the sample
// Dutch taxonomy packages) come from a loopback HTTPS server; the viewer generated offline, branded,
// stored in the viewer cache and recorded in "recent.json"; then the same file opened again as a cache hit.
// And the same road with a report choice and schemas on the web: a two-report package made from the
// sample whose extension schema imports a schema from the loopback server, which imports one from a host
// that needs consent; the job fetches both for the generator, asking once. The generator runs behind a
// script that logs every request, so each test also sees which generator calls the job made.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/open_report/open_report_job.h"
#include "platform/runtime/runtime.h"
#include "sidecar/launch.h"
#include "stores/recent_list.h"
#include "tests/support/file_fixtures/file_fixtures.h"
#include "tests/support/open_job_env/open_job_env.h"
#include "tests/support/sample_taxonomies/sample_taxonomies.h"
#include "tests/support/temp_dir.h"

namespace qen::open_report::testing {
namespace {

namespace fs = std::filesystem;
using test_support::kKvkMicroReport;
using test_support::kKvkMicroSample;
using test_support::read_file;

constexpr std::string_view kReportDocument = "demicrobv-jaarrekening-nl-2023-12-31.html";
constexpr std::string_view kViewportTag =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
constexpr std::string_view kClosedViewportTag =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1"/>)";

json::UtcTime at(std::int64_t unix_seconds) {
  return json::UtcTime(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)), 0);
}

class OpenReportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    samples_ = test_support::samples_dir();
    if (!samples_) GTEST_SKIP() << test_support::kSamplesAbsent;
    auto launch = sidecar::sidecar_launch_spec(QEN_RESOURCE_DIR);
    ASSERT_TRUE(launch.has_value()) << "the resource directory has no assembled generator";
    launch_ = *launch;
    taxonomies_.emplace(*samples_);
    env_.emplace(rt_);
    env_->sidecar = recording(launch_);
    env_->manifest = taxonomies_->manifest();
    env_->set_zip_hashes = taxonomies_->set_zip_hashes();
    env_->report_path = *samples_ / kKvkMicroSample;
  }

  // One job over the environment whose clock reads `now`.
  std::expected<OpenOutcome, OpenError> open_at(json::UtcTime now,
                                                queue::JobClock clock = queue::new_job_clock(),
                                                runtime::CancellationToken cancel = {}) {
    OpenContext ctx = env_->context(std::move(cancel), std::move(clock));
    ctx.now = [now] { return now; };
    return rt_.block_on(run_open_report(ctx));
  }

  // The bundled generator behind a shell script that first appends each request line to a log, so that
  // the test sees which generator calls a job made.
  sidecar::SidecarLaunch recording(sidecar::SidecarLaunch launch) {
    calls_log_ = env_->dir / "generator-calls.log";
    const fs::path script = env_->dir / "recording-generator";
    test_support::write_file(script, "#!/bin/sh\n/usr/bin/tee -a '" + calls_log_.string() + "' | '" +
                                         launch.program.string() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    launch.program = script;
    return launch;
  }
  // The methods of the generator calls so far, in order; forgets them.
  std::vector<std::string> take_generator_calls() {
    std::vector<std::string> methods;
    std::istringstream lines(read_file(calls_log_));
    for (std::string line; std::getline(lines, line);)
      methods.push_back(nlohmann::json::parse(line).at("method").get<std::string>());
    fs::remove(calls_log_);
    return methods;
  }

  std::size_t requests_for(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : env_->https.requests()) n += r.target == target;
    return n;
  }

  std::vector<viewer_cache::ListedEntry> entries() const { return env_->cache_entries(); }

  runtime::Runtime rt_{4};
  std::optional<fs::path> samples_;
  sidecar::SidecarLaunch launch_;
  std::optional<test_support::SampleTaxonomies> taxonomies_;
  std::optional<test_support::OpenJobEnv> env_;
  fs::path calls_log_;
};

TEST_F(OpenReportEndToEnd, TheKvkPackageIsGeneratedStoredRecordedAndThenReopenedFromTheCache) {
  // First opening: a miss, generated with the three packages the report needs.
  auto first = open_at(at(1'767'225'600));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(env_->phases(), (std::vector<OpenPhase>{OpenPhase::Started, OpenPhase::Inspected,
                                                    OpenPhase::Taxonomy, OpenPhase::Viewer}))
      << "nothing missing offline: no fetch pass and no proxied run";
  EXPECT_EQ(take_generator_calls(), (std::vector<std::string>{"inspect", "hash", "detect", "generate"}));
  for (const char* id : {"nl-kvk-2024", "nl-rj-2024", "nl-jenv-2024"})
    EXPECT_EQ(taxonomies_->downloads_of(id), 1u) << id;
  EXPECT_EQ(taxonomies_->downloads_of("nl-wnt-2024"), 0u);
  EXPECT_EQ(first->completeness, viewer_cache::Completeness::Complete);
  EXPECT_EQ(first->skipped_assets, 0u);
  EXPECT_TRUE(first->viewer.recent_result.has_value());

  // The entry: its key names the report and the sets it was generated with.
  auto listed = entries();
  ASSERT_EQ(listed.size(), 1u);
  const auto& meta = listed[0].meta;
  EXPECT_EQ(listed[0].name, first->viewer.entry);
  EXPECT_EQ(first->viewer.viewer_dir, env_->cache.dir() / first->viewer.entry / "viewer");
  EXPECT_EQ(meta.key.base.report_path, kKvkMicroReport);
  EXPECT_EQ(meta.key.base.app_version, env_->app_version);
  EXPECT_EQ(meta.key.base.content_sha256.size(), 64u);
  EXPECT_EQ(meta.key.sets, (viewer_cache::KeySets{{"nl-jenv-2024", {taxonomies_->sha256_of("nl-jenv-2024")}},
                                                  {"nl-kvk-2024", {taxonomies_->sha256_of("nl-kvk-2024")}},
                                                  {"nl-rj-2024", {taxonomies_->sha256_of("nl-rj-2024")}}}));
  EXPECT_EQ(meta.title, "nba-micro-nl-inrichtingsjaarrekenning-2023") << "the generator's title";
  EXPECT_EQ(meta.last_opened, at(1'767'225'600));

  // The viewer: the report document, the generator's files, the branding and its configuration.
  const fs::path viewer = first->viewer.viewer_dir;
  const std::string document = read_file(viewer / kReportDocument);
  EXPECT_NE(document.find("data-brindle-fact"), std::string::npos) << "the report as the viewer's document";
  for (const char* file : {"brindle.css", "brindle-panel.css", "brindle-data.json"})
    EXPECT_TRUE(fs::is_regular_file(viewer / file)) << file;
  EXPECT_EQ(read_file(viewer / "brindle.config.json"), R"({"skin":{"stylesheetUrl":"branding.css"}})");
  const std::string script = read_file(viewer / "brindle.js");
  EXPECT_NE(script.find(kClosedViewportTag), std::string::npos);
  EXPECT_EQ(script.find(kViewportTag), std::string::npos) << "every viewport tag is closed";
  std::size_t branding_files = 0;
  for (const auto& e : fs::directory_iterator(launch_.branding_dir)) {
    if (!e.is_regular_file()) continue;
    ++branding_files;
    EXPECT_EQ(read_file(viewer / e.path().filename()), read_file(e.path())) << e.path().filename();
  }
  EXPECT_GT(branding_files, 0u) << "the bundled branding has files";

  // "recent.json" records the opening.
  auto recent = stores::read_recent_list(env_->recent);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  const auto& opened = (*recent)[0];
  EXPECT_EQ(opened.path, env_->report_path.string());
  EXPECT_EQ(opened.title, meta.title);
  EXPECT_EQ(opened.opened_at, at(1'767'225'600));
  EXPECT_EQ(opened.identity.report_hash, meta.key.base.content_sha256);
  EXPECT_EQ(opened.identity.chosen_report, std::optional<std::string>(kKvkMicroReport));
  ASSERT_TRUE(opened.package_hash.has_value());
  EXPECT_EQ(opened.package_hash->size(), 16u);
  EXPECT_EQ(opened.package_hash, first->report_package_hash);
  EXPECT_TRUE(env_->job_dirs().empty());
  EXPECT_TRUE(env_->staging_dirs().empty());

  // Second opening of the same file: a cache hit, progress 0 and 1 only, the same entry touched.
  const std::string document_before = read_file(viewer / kReportDocument);
  env_->clear_phases();
  auto second = open_at(at(1'767'312'000));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(env_->phases(), (std::vector<OpenPhase>{OpenPhase::Started, OpenPhase::Inspected}));
  EXPECT_EQ(take_generator_calls(), (std::vector<std::string>{"inspect", "hash"}));
  EXPECT_EQ(second->viewer.entry, first->viewer.entry);
  EXPECT_EQ(second->viewer.viewer_dir, viewer);
  EXPECT_EQ(second->title, first->title);
  for (const char* id : {"nl-kvk-2024", "nl-rj-2024", "nl-jenv-2024"})
    EXPECT_EQ(taxonomies_->downloads_of(id), 1u) << "nothing downloaded again: " << id;
  listed = entries();
  ASSERT_EQ(listed.size(), 1u) << "no second entry";
  EXPECT_EQ(listed[0].meta.last_opened, at(1'767'312'000));
  EXPECT_EQ(read_file(viewer / kReportDocument), document_before);
  {
    auto open = viewer_cache::lock_open_entries(env_->open_entries);
    EXPECT_EQ(open.count(first->viewer.entry), 2u) << "each opening counts one viewer";
  }
  recent = stores::read_recent_list(env_->recent);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u) << "one entry per report";
  EXPECT_EQ((*recent)[0].opened_at, at(1'767'312'000));
  EXPECT_TRUE(env_->job_dirs().empty());
}

// The sample package with a second report folder holding a copy of its report, and its extension schema
// importing `import_url` first.
fs::path two_report_package(const fs::path& sample, const fs::path& out, const std::string& import_url) {
  const auto run = test_support::run_python(
      "import sys, zipfile\n"
      "src, out, url = sys.argv[1:]\n"
      "with zipfile.ZipFile(src) as z, zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as o:\n"
      "    for i in z.infolist():\n"
      "        data = z.read(i.filename)\n"
      "        if i.filename.endswith('/demicrobv-2023-12-31.xsd'):\n"
      "            t = data.decode()\n"
      "            k = t.index('<xs:import')\n"
      "            data = (t[:k] + '<xs:import namespace=\"http://example.test/extra\" schemaLocation=\"'\n"
      "                    + url + '\"/>\\n' + t[k:]).encode()\n"
      "        o.writestr(i, data)\n"
      "        if '/reports/jaarrekening-2023/' in i.filename and not i.is_dir():\n"
      "            o.writestr(i.filename.replace('/jaarrekening-2023/', '/jaarrekening-2023-kopie/'), "
      "data)\n",
      {sample.string(), out.string(), import_url});
  if (run.status != 0) throw std::runtime_error("cannot derive the two-report package: " + run.output);
  return out;
}

// A schema of `ns` that imports `import_url` (when given).
std::string schema(const std::string& ns, const std::string& import_url = {}) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                  "\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"" +
                  ns + "\">\n";
  if (!import_url.empty())
    s += "<xs:import namespace=\"http://example.test/more\" schemaLocation=\"" + import_url + "\"/>\n";
  return s + "</xs:schema>\n";
}

TEST_F(OpenReportEndToEnd, AChosenReportWhoseSchemasAreOnTheWebIsGeneratedAfterOneConsentQuestion) {
  const std::string extra = env_->https.origin("files.example.test") + "/extra/extra.xsd";
  const std::string more = env_->https.origin("other.example.test") + "/more/more.xsd";
  env_->https.route("/extra/extra.xsd",
                    test_support::ScriptedResponse::text(200, schema("http://example.test/extra", more),
                                                         "application/xml"));
  env_->https.route("/more/more.xsd", test_support::ScriptedResponse::text(
                                          200, schema("http://example.test/more"), "application/xml"));
  env_->report_path = two_report_package(*samples_ / kKvkMicroSample, env_->inputs_dir / "two.zip", extra);
  const std::string kopie(
      "nba-micro-nl-inrichtingsjaarrekening-2023/reports/jaarrekening-2023-kopie/"
      "demicrobv-jaarrekening-nl-2023-12-31.html");

  // The user answers both questions from this thread; the job's clock stands still while each waits.
  // Two real generator runs come before the consent question, so the waits have no time limit of their
  // own: each ends when its question opens or when the job has returned without asking it (the test's
  // timeout bounds a job that hangs). A question that never opens cancels the job, so that it returns.
  queue::JobClock clock = queue::new_job_clock();
  runtime::CancellationToken cancel;
  std::optional<std::expected<OpenOutcome, OpenError>> first;
  std::thread job([&] {
    first = open_at(at(1'767'225'600), clock, cancel);
    env_->choice->stop_waiting();
    env_->consent->stop_waiting();
  });
  bool choice_paused = false, consent_paused = false;
  if (env_->choice->wait_for_open_question(test_support::kUntilStopped)) {
    choice_paused = clock.paused();
    env_->choice->answer(kopie);
    if (env_->consent->wait_for_open_question(0, test_support::kUntilStopped)) {
      consent_paused = clock.paused();
      env_->consent->answer(egress::ConsentAnswer::Once);
    } else {
      cancel.cancel();
    }
  } else {
    cancel.cancel();
  }
  job.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error();
  const OpenOutcome& outcome = **first;
  EXPECT_TRUE(choice_paused);
  EXPECT_TRUE(consent_paused);
  EXPECT_FALSE(clock.paused());

  ASSERT_EQ(env_->choice->questions().size(), 1u);
  EXPECT_EQ(env_->choice->questions()[0], (std::vector<std::string>{std::string(kKvkMicroReport), kopie}));
  const auto questions = env_->consent->questions();
  ASSERT_EQ(questions.size(), 1u) << "one question, for the host the job does not trust";
  EXPECT_EQ(questions[0].hosts, std::vector<std::string>{"other.example.test"});
  EXPECT_EQ(questions[0].purpose, contracts::ConsentPurpose::Taxonomy);
  EXPECT_EQ(requests_for("/extra/extra.xsd"), 1u);
  EXPECT_EQ(requests_for("/more/more.xsd"), 1u);
  const auto fetched = env_->taxonomy.fetched_dir() / "https";
  EXPECT_EQ(read_file(fetched / ("files.example.test_" + std::to_string(env_->https.port())) / "extra" /
                      "extra.xsd"),
            schema("http://example.test/extra", more))
      << "where the generator looks for it";

  const auto phases = env_->phases();
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(std::vector<OpenPhase>(phases.begin(), phases.begin() + 3),
            (std::vector<OpenPhase>{OpenPhase::Started, OpenPhase::Inspected, OpenPhase::Taxonomy}));
  EXPECT_NE(std::find(phases.begin(), phases.end(), OpenPhase::Download), phases.end()) << "fetch passes";
  EXPECT_EQ(phases.back(), OpenPhase::Viewer);
  EXPECT_EQ(take_generator_calls(), (std::vector<std::string>{"inspect", "hash", "detect", "generate",
                                                              "discover", "discover", "generate"}))
      << "missing extra.xsd, then more.xsd, then nothing";

  // The chosen report's viewer, stored and recorded.
  EXPECT_EQ(outcome.completeness, viewer_cache::Completeness::Complete);
  EXPECT_TRUE(fs::is_regular_file(outcome.viewer.viewer_dir / kReportDocument));
  EXPECT_TRUE(fs::is_regular_file(outcome.viewer.viewer_dir / "brindle.config.json"));
  auto listed = entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].meta.key.base.report_path, kopie);
  auto recent = stores::read_recent_list(env_->recent);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].identity.chosen_report, std::optional<std::string>(kopie));
  EXPECT_TRUE(env_->job_dirs().empty());

  // Opened again with the same choice: a cache hit; nothing is asked or fetched again.
  env_->clear_phases();
  env_->choice->preset(kopie);
  auto second = open_at(at(1'767'312'000));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(env_->phases(), (std::vector<OpenPhase>{OpenPhase::Started, OpenPhase::Inspected}));
  EXPECT_EQ(take_generator_calls(), (std::vector<std::string>{"inspect", "hash"}));
  EXPECT_EQ(second->viewer.entry, outcome.viewer.entry);
  EXPECT_EQ(env_->choice->questions().size(), 2u) << "the choice is asked at every opening";
  EXPECT_EQ(env_->consent->questions().size(), 1u);
  EXPECT_EQ(requests_for("/extra/extra.xsd"), 1u);
  EXPECT_EQ(requests_for("/more/more.xsd"), 1u);
  EXPECT_TRUE(env_->job_dirs().empty());
}

}  // namespace
}  // namespace qen::open_report::testing
