// The generate step with the scripted fake sidecar: the request it sends, what each kind of reply becomes
// through both wrappers, progress 3 at most once, the errors, cancellation, and a proxied run whose
// generator fetches through a real egress proxy.

#include "core/open_report/generate_step.h"

#include <gtest/gtest.h>

#include <thread>

#include "egress/proxy/egress_proxy.h"
#include "tests/core/open_report/step_fixture.h"
#include "tests/support/eventually.h"

namespace qen::open_report::testing {
namespace {

using contracts::MissingResource;

// Takes the reply's members by value and sets the method last, so a case lists only what the reply
// contains.
json generate_call(json members = json::object()) {
  members["method"] = "generate";
  return members;
}

class GenerateStep : public StepFixture {
 protected:
  // Offline unless a test passes another mode. The accepting wrapper below has no such choice.
  std::expected<GenerateOutcome, OpenError> report_missing(
      sidecar::SidecarMode mode = sidecar::SidecarMode::offline()) {
    return run(generate_or_report_missing(ctx(), inputs_, std::move(mode)));
  }
  // Three results are possible: an error, a viewer with the list of what was missing, or an empty
  // optional when the run gave no viewer files.
  std::expected<std::optional<AcceptedViewer>, OpenError> accepting() {
    return run(generate_accepting_missing(ctx(), inputs_));
  }
  // What the fake generator noted about its process, such as its pid and arguments. A later run
  // replaces it, so it has to be read again after each one.
  json record() const { return json::parse(test_support::read_file(job_dir_ / "fake-record.json")); }

  // The packages are deliberately out of alphabetical order, which would show if the request
  // sorted them.
  GeneratorInputs inputs_ = inputs({store_.zips_dir() / "b.zip", store_.zips_dir() / "a.zip"});
};

TEST(GeneratorInputsOf, APreparedPackageOrDocumentGivesItsKindItsPathAndTheJobDirectory) {
  test_support::TempDir dir{"qen-inputs-test"};
  // The job directory is never created: only paths are put together and compared.
  const fs::path job = dir / "jobs" / "00112233445566778899aabbccddeeff";
  struct Case {
    bool single_document;
    fs::path document;
    contracts::InspectResultKind kind;
  };
  const Case cases[] = {
      {false, job / "package.zip", contracts::InspectResultKind::Package},
      {true, job / "input", contracts::InspectResultKind::Document},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.filename().string());
    const job_input::PreparedInput prepared{job_input::JobDir(job), c.document, c.single_document};
    const GeneratorInputs in = generator_inputs(prepared, "r/a.xhtml", dir / "fetched", {dir / "z.zip"});
    EXPECT_EQ(in.job_dir, job);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.prepared_path, c.document);
    EXPECT_EQ(in.report_path, "r/a.xhtml");
    EXPECT_EQ(in.cache_dir, dir / "fetched");
    EXPECT_EQ(in.taxonomy_packages, std::vector<fs::path>{dir / "z.zip"});
  }
}

TEST_F(GenerateStep, TheRequestNamesTheJobsPathsAndSetsAcceptMissingOnlyWhenAccepting) {
  scenario(json::array({generate_call({{"viewer_files", {"index.html"}}})}));
  ASSERT_TRUE(report_missing());
  ASSERT_TRUE(accepting());
  const json calls = this->calls();
  ASSERT_EQ(calls.size(), 2u);
  const json want = {
      {"cacheDir", store_.fetched_dir().string()},
      {"kind", "package"},
      {"outputDir", (job_dir_ / "out").string()},
      {"path", (job_dir_ / "package.zip").string()},
      {"reportPath", "report/annual.xhtml"},
      {"taxonomyPackages", {(store_.zips_dir() / "b.zip").string(), (store_.zips_dir() / "a.zip").string()}},
  };
  // The whole object is compared, so an extra member fails the test just as a wrong value would.
  EXPECT_EQ(calls[0]["params"], want) << "no \"acceptMissing\" member, not even false";
  json accepted = want;
  accepted["acceptMissing"] = true;
  EXPECT_EQ(calls[1]["params"], accepted);
}

// Each reply goes through both wrappers. Missing resources outweigh viewer files when reporting,
// while accepting returns both; with no viewer files, accepting gives an empty result where
// reporting gives missing resources or NoViewerFiles.
TEST_F(GenerateStep, RepliesBecomeMissingAViewerOrNoViewerFiles) {
  const json gone = missing("www.example/a.xsd", "https://www.example/a.xsd");
  const std::vector<MissingResource> gone_list{{"www.example/a.xsd", "https://www.example/a.xsd"}};
  const GeneratedViewer viewer{job_dir_ / "out", {"index.html", "app/viewer.js"}, "Annual"};
  struct Case {
    const char* name;
    json reply;
    std::optional<GenerateOutcome> report_missing;  // nothing: NoViewerFiles
    std::optional<AcceptedViewer> accepting;
  };
  const Case cases[] = {
      {"missing resources and viewer files",
       {{"missing", {gone}}, {"viewer_files", {"index.html"}}, {"title", "T"}},
       GenerateMissing{gone_list},
       AcceptedViewer{{job_dir_ / "out", {"index.html"}, "T"}, gone_list}},
      {"viewer files and nothing missing",
       {{"viewer_files", {"index.html", "app/viewer.js"}}, {"title", "Annual"}},
       viewer,
       AcceptedViewer{viewer, {}}},
      {"missing resources only", {{"missing", {gone}}}, GenerateMissing{gone_list}, std::nullopt},
      {"neither", json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded by the previous case.
    fs::remove(job_dir_ / "fake-calls.jsonl");
    scenario(json::array({generate_call(c.reply)}));
    auto got = report_missing();
    if (c.report_missing) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.report_missing);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), OpenError::Kind::NoViewerFiles);
    }
    auto accepted = accepting();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, c.accepting) << "no viewer files is no error when accepting";
  }
}

// The phase comes either from the generator's own "buildingViewer" or, if that never came, from
// viewer files in the reply. A repeated message adds nothing, and a run with neither reports no
// phase.
TEST_F(GenerateStep, TheViewerPhaseIsReportedAtMostOncePerRun) {
  struct Case {
    const char* name;
    json reply;
    std::vector<OpenPhase> want;
  };
  const Case cases[] = {
      {"buildingViewer twice",
       {{"progress", {"loadingReport", "buildingViewer", "buildingViewer", "writingViewer"}},
        {"viewer_files", {"index.html"}}},
       {OpenPhase::Viewer}},
      {"never reported, viewer files returned", {{"viewer_files", {"index.html"}}}, {OpenPhase::Viewer}},
      {"never reported, no viewer files",
       {{"progress", {"loadingTaxonomy"}}, {"missing", {missing("a", "https://a.example/a")}}},
       {}},
      {"reported, then missing resources",
       {{"progress", {"buildingViewer"}}, {"missing", {missing("a", "https://a.example/a")}}},
       {OpenPhase::Viewer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder collects across runs, so the phases of the previous case would otherwise be
    // counted again.
    progress_->phases.clear();
    fs::remove(job_dir_ / "fake-calls.jsonl");
    scenario(json::array({generate_call(c.reply)}));
    ASSERT_TRUE(report_missing());
    EXPECT_EQ(phases(), c.want);
  }
}

// Three kinds of failure arrive as the same Sidecar error and differ only in the error inside: the
// generator's own code, a reply of the wrong shape, and a program that cannot be started.
TEST_F(GenerateStep, FailuresOfTheRunBecomeTheJobsErrors) {
  scenario(json::array({generate_call({{"error", "TAXONOMY_INCOMPLETE"}})}));
  auto rpc = report_missing();
  ASSERT_FALSE(rpc);
  ASSERT_EQ(rpc.error().kind(), OpenError::Kind::Sidecar);
  EXPECT_EQ(rpc.error().get_if<open_error::Sidecar>()->error,
            sidecar::SidecarError::rpc(contracts::ErrorCode::TaxonomyIncomplete));

  fs::remove(job_dir_ / "fake-calls.jsonl");
  // A number stands where the list of viewer files belongs, so the reply is readable JSON but
  // breaks the protocol.
  scenario(json::array({generate_call({{"result", {{"viewerFiles", 3}}}})}));
  auto broken = accepting();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().get_if<open_error::Sidecar>()->error.kind, sidecar::SidecarError::Kind::Protocol);

  // Comes last because the context keeps this path, and no later run in the test could start.
  ctx().sidecar.program = dir_ / "no-interpreter";
  auto launch = report_missing();
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().get_if<open_error::Sidecar>()->error.kind, sidecar::SidecarError::Kind::Io);
}

TEST_F(GenerateStep, APathThatIsNotUtf8FailsBeforeAnythingIsLaunched) {
  // A reply that would succeed, so the failure can only come from the path.
  scenario(json::array({generate_call({{"viewer_files", {"index.html"}}})}));
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as a JSON string.
  inputs_.taxonomy_packages.push_back(fs::path("/t/zips/\xff.zip"));
  auto r = report_missing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Io);
  EXPECT_TRUE(calls().empty());
  // Neither a call nor a process record exists, so the path was rejected before the launch.
  EXPECT_FALSE(fs::exists(job_dir_ / "fake-record.json"));
}

TEST_F(GenerateStep, CancellingDuringTheCallEndsItAsCancelledAndStopsTheGenerator) {
  scenario(json::array({generate_call({{"hold", true}})}));
  std::thread canceller([&] {
    // Waits until the held call is recorded, so a generator process exists when the job is
    // cancelled.
    test_support::eventually([&] { return calls().size() == 1; }, std::chrono::seconds(20));
    ctx().cancel.cancel();
  });
  auto r = report_missing();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenError::Kind::Cancelled);
  const pid_t pid = record()["pid"].get<pid_t>();
  // On Linux a process that has exited keeps its /proc entry until its parent collects it, so this
  // also shows that the generator was reaped.
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

// Two runs share one script: the first is given proxy mode and fetches through the proxy, and the
// accepting run must be offline although a proxy was used just before.
TEST_F(GenerateStep, AcceptingMissingAlwaysRunsOfflineAndTheOtherRunsInTheModeGiven) {
  // A proxied run: the generator fetches through a real egress proxy with the run's password.
  https_.route("/remote.xsd", ScriptedResponse::text(200, "<schema/>"));
  proxy::ProxyOptions options = proxy::proxied_run_options(524'288'000, *policy_, log_);
  // Makes the proxy connect to the loopback server's port, while the resolver below supplies the
  // addresses of the test hosts.
  options.settings.connect_port = https_.port();
  options.resolver = test_support::dot_test_resolver();
  // Started before the run, because the generator needs the proxy's port and password at launch.
  auto started = proxy::start_egress_proxy(rt_, std::move(options));
  ASSERT_TRUE(started);
  const std::string fetched = url("files.example.test", "/remote.xsd");
  scenario(json::array({generate_call({{"fetch", {{{"url", fetched}, {"cachePath", "files/remote.xsd"}}}},
                                       {"viewer_files", {"index.html"}}})}));
  auto proxied = report_missing(sidecar::SidecarMode::proxy(started->credential().password, started->port()));
  // Stopped before the result is checked, so a failed run does not leave the proxy going.
  run(started->stop());
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(requests_for("/remote.xsd"), 1u);
  // The request count alone would also fit a direct fetch; relayed bytes show that it went through
  // the proxy.
  EXPECT_GT(started->bytes_relayed(), 0u);
  const json fetches = test_support::read_fake_fetches(job_dir_);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].value("status", 0), 200) << fetches[0].dump();
  EXPECT_EQ(test_support::read_file(store_.fetched_dir() / "files/remote.xsd"), "<schema/>");
  auto argv = record()["argv"].get<std::vector<std::string>>();
  // The mode options are the last arguments, so only the tail is compared: four for a proxied run,
  // two for an offline one.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--mode", "proxy", "--proxy-port", std::to_string(started->port())}));
  EXPECT_TRUE(calls()[0]["proxied"].get<bool>());

  ASSERT_TRUE(accepting());
  // The second call is the accepting one, and the generator itself noted that it had no proxy.
  EXPECT_FALSE(calls()[1]["proxied"].get<bool>());
  argv = record()["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--mode", "offline"}));
}

}  // namespace
}  // namespace qen::open_report::testing
