// Viewer generation against the scripted fake sidecar and a loopback HTTPS server: the taxonomy step
// (detect, sets, packages), the offline road with its one consent question, the proxied runs through a
// real egress proxy that the fake fetches through, the shared byte budget, and the partial fallback.

#include "core/open_report/viewer_generation.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "tests/core/open_report/step_fixture.h"
#include "tests/support/eventually.h"

namespace qen::open_report {
// For the failure messages of this program.
inline void PrintTo(OpenError::Kind kind, std::ostream* os) { *os << to_string(kind); }
}  // namespace qen::open_report

namespace qen::open_report::testing {
namespace {

using egress::ConsentAnswer;
using egress::HostClass;
using Kind = OpenError::Kind;
using viewer_cache::Completeness;
using namespace std::chrono_literals;

// Runs generate_viewer as a whole against a scripted sidecar and loopback servers. The script
// lists the generator's answers in call order: detect, an offline generate, then whatever the case
// leads to. What the offline run lacks is first fetched directly, with one consent question for
// unknown hosts. If something is still missing, the generator runs again behind an egress proxy,
// and once more after a second question. A refusal at the offline question leads instead to a run
// that accepts gaps. The context carries the host policy, the network log and the byte budget
// through these phases, and the tests read them back.
constexpr const char* kReport = "report/annual.xhtml";

// Adds to StepFixture a prepared package, builders for the catalogue and the scripted answers, and
// counters over the calls that the fake has written down.
class ViewerGeneration : public StepFixture {
 protected:
  ViewerGeneration() {
    ctx().proxy_runs.runtime = &rt_;
    // The test URLs carry the loopback server's own port, so the proxy has to be set to that port
    // for its CONNECT requests.
    ctx().proxy_runs.settings.connect_port = https_.port();
  }

  std::expected<GenerationResult, OpenError> generate() {
    return run(generate_viewer(ctx(), input_, kReport));
  }

  // A taxonomy set whose one package of `size` bytes the loopback server serves at /zips/<id>.zip.
  json served_set(const std::string& id, std::vector<std::string> prefixes,
                  std::vector<std::string> requires_sets, std::uint64_t size) {
    const std::string path = "/zips/" + id + ".zip";
    // The server's body and the catalogue's hash both follow from the size alone, so the download
    // matches its entry. Two sets of equal size would share one hash, which is why the tests that
    // compare hashes use different sizes.
    https_.route(path, ScriptedResponse::generated(size));
    return json{{"id", id},
                {"name", id},
                {"owner", "o"},
                {"year", 2024},
                {"entrypointPrefixes", std::move(prefixes)},
                {"requiresSets", std::move(requires_sets)},
                {"zips", json::array({json{{"sha256", test_support::generated_sha256_hex(size)},
                                           {"size", size},
                                           {"url", url("files.example.test", path)}}})}};
  }
  // Goes through JSON text and the real parser, so a test's sets have to pass the same checks as a
  // delivered manifest.
  void catalogue(json sets) {
    // The allowlist stays empty: files.example.test is trusted through the host policy that
    // StepFixture fills, not through this document.
    const json doc{{"schemaVersion", 1},
                   {"sequence", 1},
                   {"issuedAt", "2026-01-01T00:00:00Z"},
                   {"expires", "2099-01-01T00:00:00Z"},
                   {"minVersion", "0.0.0"},
                   {"egress", {{"allowlist", json::array()}}},
                   {"messages", json::array()},
                   {"taxonomySets", std::move(sets)}};
    auto m = contracts::deserialize_manifest(doc.dump());
    if (!m) throw std::runtime_error("bad test manifest");
    ctx().job_manifest = std::make_shared<const contracts::Manifest>(std::move(*m));
  }

  // Without entry points no set is chosen, so a test that uses the default needs no catalogue.
  static json detect(std::vector<std::string> entrypoints = {}) {
    return json{{"method", "detect"}, {"entrypoints", std::move(entrypoints)}};
  }
  static json viewer() {
    return json{{"method", "generate"}, {"viewer_files", {"index.html"}}, {"title", "Annual"}};
  }
  // Has no viewer files: the run ends with a list of what it lacked instead of a viewer.
  static json lacking(json missing) { return json{{"method", "generate"}, {"missing", std::move(missing)}}; }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["method"]);
    return out;
  }
  // The generate calls made with "acceptMissing" / through the proxy.
  std::size_t accepting_runs() const {
    std::size_t n = 0;
    // Looks only for the key, so it counts a run by whether acceptMissing was sent, whatever its
    // value.
    for (const auto& c : calls()) n += c["params"].contains("acceptMissing");
    return n;
  }
  std::size_t proxied_runs() const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c["proxied"].get<bool>();
    return n;
  }

  job_input::PreparedInput input_{job_input::JobDir(job_dir_), job_dir_ / "package.zip", false};
};

// --- the proxy phase ---

// The resources of the proxied runs: "ok" on the trusted host, "extra" and "more" on a host that needs
// consent (the proxy refuses and records it until the user allows it), "gone" nowhere (404), "plain" a
// 4 KiB body over plain HTTP.
class ProxiedRuns : public ViewerGeneration {
 protected:
  ProxiedRuns() {
    https_.route("/ok.xsd", ScriptedResponse::text(200, "<schema id='ok'/>", "application/xml"));
    https_.route("/extra.xsd", ScriptedResponse::text(200, "<schema id='extra'/>", "application/xml"));
    // This body goes over plain HTTP, so the proxy relays it unencrypted and its length is the
    // same in every run, which the budget test needs.
    plain_.route("/plain.xsd", ScriptedResponse::generated(4096, "application/xml"));
    ctx().proxy_runs.settings.plain_port = plain_.port();
  }
  std::string resource_url(const std::string& name) const {
    // The name decides the host, and the host decides the outcome: files.example.test is trusted,
    // while every name not listed here lands on new.example.test, which needs consent.
    if (name == "ok" || name == "gone") return url("files.example.test", "/" + name + ".xsd");
    if (name == "plain") return plain_.origin("files.example.test") + "/plain.xsd";
    return url("new.example.test", "/" + name + ".xsd");
  }
  // Has the same names as fetching() below but a different shape: here objects with a cache path,
  // as the generator reports gaps; there bare URLs, as the fake is told to fetch them.
  json resources(const std::vector<std::string>& names) const {
    json out = json::array();
    for (const auto& n : names) out.push_back(missing(n + ".xsd", resource_url(n)));
    return out;
  }
  json fetching(const std::vector<std::string>& names) const {
    json out = json::array();
    for (const auto& n : names) out.push_back(resource_url(n));
    return out;
  }
  // A proxied generate run that fetches `fetch` and then lacks `lacks` (or builds the viewer).
  json proxied(const std::vector<std::string>& fetch, const std::vector<std::string>& lacks) const {
    // The fetches come first and do not decide the answer. A script can therefore fetch a resource
    // with success and still claim to lack another.
    json call{{"method", "generate"}, {"fetch", fetching(fetch)}};
    if (lacks.empty())
      call["viewer_files"] = {"index.html"};
    else
      call["missing"] = resources(lacks);
    return call;
  }
  // Detect, and an offline road that ends unresolved with no host to ask about ("gone" is a 404).
  json offline_unresolved() const { return json::array({detect(), lacking(resources({"gone"}))}); }
  // The outcome of each fetch the generator made through a proxy: its status, or 0 when it failed.
  std::vector<int> fetch_statuses() const {
    std::vector<int> out;
    // A fetch that the proxy refused or cut off has no status, so it counts as 0; {200, 0} means
    // one success, then one failure.
    for (const auto& f : test_support::read_fake_fetches(job_dir_)) out.push_back(f.value("status", 0));
    return out;
  }
  // The bytes of the admissions the proxies logged (the fetcher's own accesses of trusted hosts are
  // logged as trusted).
  std::uint64_t proxy_bytes_logged(std::size_t from = 0) const {
    // Entries before index from are skipped, so a caller can take the log's length first and then
    // count one run alone.
    const auto entries = log_.snapshot();
    std::uint64_t n = 0;
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (entries[i].decision == egress::NetLogDecision::Allowed) n += entries[i].bytes.value_or(0);
    }
    return n;
  }

  // A second server, without TLS, for the resource named "plain".
  HttpServer plain_;
};

// One row of the proxy phase: what each run fetches and lacks, the user's answer between the runs,
// and how the step must end. The expected questions and phases are worked out from these fields in
// the test.
struct ProxyCase {
  const char* name;
  std::vector<std::string> run1_fetch, run1_lacks;
  std::vector<std::string> run2_fetch, run2_lacks;  // no second run when the case ends before it
  std::optional<ConsentAnswer> answer;              // between the runs
  std::optional<Kind> error;                        // nothing: a complete viewer
  std::size_t runs;                                 // proxied runs made
  std::vector<int> fetch_statuses;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyPhase : public ProxiedRuns, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyPhase, RunsAskAndEndAsTheirCaseSays) {
  const ProxyCase& c = GetParam();
  // Both proxied runs are scripted in every case. When the step ends after the first, the second
  // stays unused, and the run count below shows it.
  json calls = offline_unresolved();
  calls.push_back(proxied(c.run1_fetch, c.run1_lacks));
  calls.push_back(proxied(c.run2_fetch, c.run2_lacks));
  scenario(calls);
  if (c.answer) port_->preset(*c.answer);

  auto r = generate();
  EXPECT_EQ(proxied_runs(), c.runs);
  EXPECT_EQ(accepting_runs(), 0u) << "after the proxy phase the fallback never runs the generator";
  EXPECT_EQ(fetch_statuses(), c.fetch_statuses) << "what the generator fetched through the proxies";
  std::vector<OpenPhase> want_phases{OpenPhase::Taxonomy, OpenPhase::Download};  // the fetch loop's pass
  // For a case with two runs and a viewer this gives Taxonomy, Download, Download, Download,
  // Viewer.
  for (std::size_t i = 0; i < c.runs; ++i) want_phases.push_back(OpenPhase::Download);
  if (!c.error) want_phases.push_back(OpenPhase::Viewer);
  EXPECT_EQ(phases(), want_phases) << "4 at the start of each proxied run";

  // A second run only follows an answered question, and a refusal needs a question too; in the
  // other cases the step ends without asking.
  const bool asked = c.runs == 2 || c.error == Kind::ConsentRefused;
  ASSERT_EQ(port_->questions().size(), asked ? 1u : 0u);
  if (asked) {
    EXPECT_EQ(port_->questions()[0].hosts, (std::vector<std::string>{"new.example.test"}))
        << "the hosts the first proxy recorded";
    EXPECT_EQ(port_->questions()[0].purpose, contracts::ConsentPurpose::Taxonomy);
  }
  if (!c.error) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->completeness, Completeness::Complete);
    EXPECT_TRUE(r->missing_hosts.empty());
    return;
  }
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), *c.error);
  if (const auto* incomplete = r.error().get_if<open_error::TaxonomyIncomplete>()) {
    // The error describes the last run made, so a case that ended after one run is compared with
    // the first list.
    const auto& lacks = c.runs == 2 ? c.run2_lacks : c.run1_lacks;
    MissingSummary want;
    // The count is per resource, while the hosts form a set. For "more" and "gone" that is 2
    // resources on 2 hosts.
    want.count = lacks.size();
    for (const auto& n : lacks) {
      want.urls.insert(resource_url(n));
      want.hosts.insert(n == "gone" ? "files.example.test" : "new.example.test");
    }
    EXPECT_EQ(incomplete->missing, want) << "the summary of the last run's missing list";
  }
  if (const auto* refused = r.error().get_if<open_error::ConsentRefused>())
    EXPECT_EQ(refused->hosts, (HostSet{"new.example.test"}));
}

// In AllowedOnceRun2BuildsTheViewer the first run gets "ok" (200) and is refused "extra" (0). The
// proxy has recorded the host, the user allows it, and the second run gets "extra" (200). With
// only "gone" lacking, no host needs consent, so asking would not help and the step ends after one
// run.
INSTANTIATE_TEST_SUITE_P(
    ViewerGeneration, ProxyPhase,
    ::testing::Values(
        ProxyCase{"Run1BuildsTheViewer", {"ok"}, {}, {}, {}, std::nullopt, std::nullopt, 1, {200}},
        ProxyCase{
            "Run1RecordsNoHost", {"ok"}, {"gone"}, {}, {}, std::nullopt, Kind::TaxonomyIncomplete, 1, {200}},
        ProxyCase{"AllowedOnceRun2BuildsTheViewer",
                  {"ok", "extra"},
                  {"extra"},
                  {"extra"},
                  {},
                  ConsentAnswer::Once,
                  std::nullopt,
                  2,
                  {200, 0, 200}},
        ProxyCase{"AllowedAlwaysRun2BuildsTheViewer",
                  {"extra"},
                  {"extra"},
                  {"extra"},
                  {},
                  ConsentAnswer::Always,
                  std::nullopt,
                  2,
                  {0, 200}},
        ProxyCase{"StillMissingAfterRun2",
                  {"extra"},
                  {"extra"},
                  {"extra"},
                  {"more", "gone"},
                  ConsentAnswer::Once,
                  Kind::TaxonomyIncomplete,
                  2,
                  {0, 200}},
        ProxyCase{"RefusedBetweenTheRuns",
                  {"extra"},
                  {"extra"},
                  {"extra"},
                  {},
                  ConsentAnswer::Cancel,
                  Kind::ConsentRefused,
                  1,
                  {0}}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST_F(ProxiedRuns, TheSecondProxyAdmitsWhatTheAnswerAllowed) {
  json calls = offline_unresolved();
  calls.push_back(proxied({"ok", "extra"}, {"extra"}));
  calls.push_back(proxied({"extra"}, {}));
  scenario(calls);
  port_->preset(ConsentAnswer::Once);
  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  // The answer is kept in the shared policy, which is how the second proxy comes to admit the
  // host.
  EXPECT_EQ(classify_host(*policy_, "new.example.test"), HostClass::AllowedOnce);
  // Both runs tried to fetch it, but the first proxy refused before the server was reached.
  EXPECT_EQ(requests_for("/extra.xsd"), 1u) << "only the second proxy let it through";
  const auto c = this->calls();
  // The calls are detect at 0, the offline generate at 1 and the two proxied runs at 2 and 3.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_FALSE(c[1]["proxied"]) << "the first generate run is offline";
  EXPECT_TRUE(c[2]["proxied"]);
  EXPECT_TRUE(c[3]["proxied"]);
  EXPECT_GT(proxy_bytes_logged(), 0u) << "the proxies logged what they relayed";
}

TEST_F(ProxiedRuns, WithoutARuntimeForItsProxyARunCannotStart) {
  ctx().proxy_runs.runtime = nullptr;
  json calls = offline_unresolved();
  // A viewer is ready in the script, so a run started without its proxy would show up as a
  // success.
  calls.push_back(viewer());
  scenario(calls);
  auto r = generate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ProxyRunFailed);
  EXPECT_EQ(proxied_runs(), 0u);
}

TEST_F(ProxiedRuns, AFailedRunEndsTheStep) {
  json calls = offline_unresolved();
  calls.push_back(json{{"method", "generate"}, {"error", "PROCESSING_FAILED"}});
  scenario(calls);
  auto r = generate();
  ASSERT_FALSE(r);
  // An error from the generator is final here: no question is asked and no further run tries
  // again.
  EXPECT_EQ(r.error().kind(), Kind::Sidecar);
  EXPECT_EQ(proxied_runs(), 1u);
  EXPECT_TRUE(port_->questions().empty());
}

// The first run relays the 4 KiB body over plain HTTP (its bytes are the same every time), the proxy
// records the host of "extra", and the generator still lacks it. What follows depends only on the budget.
TEST_F(ProxiedRuns, ABudgetUsedUpOrExceededEndsWithFetchLimitWithoutAQuestion) {
  // Every attempt starts from the same state. The fake's two logs are deleted because the counters
  // read whole files, and the budget, the script and the preset answer are set anew.
  auto attempt = [&](std::uint64_t budget) {
    fs::remove(job_dir_ / "fake-calls.jsonl");
    fs::remove(job_dir_ / "fake-fetches.jsonl");
    ctx().proxy_runs.budget = budget;
    policy_->refused.clear();  // the last attempt's refusal
    json calls = offline_unresolved();
    calls.push_back(proxied({"plain", "extra"}, {"extra"}));
    scenario(calls);
    port_->preset(ConsentAnswer::Cancel);  // only used when a question is asked
    return generate();
  };
  // How many bytes that run relays, read from the network log.
  const auto logged_before = log_.snapshot().size();
  // The first attempt runs with the normal budget to find out how many bytes the run relays; the
  // cases below are set around that number.
  auto measured = attempt(kProxyRunBudget);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().kind(), Kind::ConsentRefused) << "budget left: the question is asked";
  ASSERT_EQ(port_->questions().size(), 1u);
  const std::uint64_t n = proxy_bytes_logged(logged_before);
  // More than the 4096 bytes of the body alone, so the exact figure has to be measured and cannot
  // be written down here.
  ASSERT_GT(n, 4096u);

  struct Case {
    const char* name;
    std::uint64_t budget;
    Kind want;
    std::size_t questions;
    std::vector<int> fetch_statuses;  // a used-up budget relays the whole body; an exceeded one cuts it off
  };
  // With n + 1 one byte is left and the user is asked. With n the run completes, but nothing is
  // left for a second one, so asking would be pointless. With n - 1 the transfer is cut short, so
  // the fetch itself fails with 0.
  const Case cases[] = {
      {"one byte to spare", n + 1, Kind::ConsentRefused, 1, {200, 0}},
      {"used up exactly", n, Kind::FetchLimit, 0, {200, 0}},
      {"exceeded", n - 1, Kind::FetchLimit, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port keeps its questions over all attempts, so only the difference belongs to this case.
    const auto asked_before = port_->questions().size();
    auto r = attempt(c.budget);
    EXPECT_EQ(fetch_statuses(), c.fetch_statuses);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(port_->questions().size() - asked_before, c.questions);
    EXPECT_EQ(proxied_runs(), 1u);
  }
}

TEST_F(ProxiedRuns, ACancellationDuringARunIsCancelledEvenWithTheBudgetExceeded) {
  ctx().proxy_runs.budget = 1000;  // less than the 4 KiB body
  json calls = offline_unresolved();
  json run = proxied({"plain"}, {"extra"});
  // Keeps the run open after its fetch, so the budget is already exceeded when the cancellation
  // comes and both reasons to stop exist at once.
  run["hold_after_fetch"] = true;
  calls.push_back(run);
  scenario(calls);
  std::thread canceller([&] {
    if (!test_support::eventually([&] { return fetch_statuses().size() == 1; })) ADD_FAILURE() << "no fetch";
    // Cancels even when no fetch was seen; otherwise generate() would wait on the held run and the
    // test would hang.
    ctx().cancel.cancel();
  });
  auto r = generate();
  // Joined before the first ASSERT, which returns from the test on failure; destroying a joinable
  // thread would end the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(fetch_statuses(), (std::vector<int>{0})) << "the proxy cut the body off at the budget";
}

// --- the taxonomy step ---

TEST_F(ViewerGeneration, AnOfflineViewerNeedsNoProxyAndNoQuestion) {
  // The entry point matches "top", which requires "base". "other" has a prefix that does not
  // match, so it must be neither downloaded nor named in the result.
  catalogue(json::array({served_set("base", {}, {}, 3000),
                         served_set("top", {"https://t.example/top/"}, {"base"}, 5000),
                         served_set("other", {"https://t.example/other/"}, {}, 7000)}));
  scenario(json::array({detect({"https://t.example/top/entry.xsd"}), viewer()}));

  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->completeness, Completeness::Complete);
  EXPECT_EQ(r->viewer.viewer_files, (std::vector<std::string>{"index.html"}));
  EXPECT_EQ(r->viewer.title, "Annual");
  EXPECT_TRUE(r->missing_hosts.empty());
  EXPECT_FALSE(r->always_allow_error);
  EXPECT_EQ(r->sets, (viewer_cache::KeySets{{"base", {test_support::generated_sha256_hex(3000)}},
                                            {"top", {test_support::generated_sha256_hex(5000)}}}))
      << "the required sets only, each with its packages' hashes";
  EXPECT_EQ(phases(), (std::vector<OpenPhase>{OpenPhase::Taxonomy, OpenPhase::Viewer}))
      << "2 from this step, 3 from the generate run, no 4 without a fetch or a proxied run";
  EXPECT_TRUE(port_->questions().empty());

  const auto c = calls();
  ASSERT_EQ(methods(), (std::vector<std::string>{"detect", "generate"}));
  EXPECT_EQ(
      c[0]["params"],
      (json{{"kind", "package"}, {"path", (job_dir_ / "package.zip").string()}, {"reportPath", kReport}}));
  const auto zips = store_.zips_dir();
  // The order matters: "base" stands before "top", because top requires it.
  EXPECT_EQ(c[1]["params"]["taxonomyPackages"],
            (json{(zips / (test_support::generated_sha256_hex(3000) + ".zip")).string(),
                  (zips / (test_support::generated_sha256_hex(5000) + ".zip")).string()}))
      << "every set after the sets it requires";
  EXPECT_EQ(c[1]["params"]["cacheDir"], store_.fetched_dir().string());
  EXPECT_EQ(proxied_runs(), 0u);
  // A set that is not needed costs no download.
  EXPECT_EQ(requests_for("/zips/other.zip"), 0u);
}

// Three places where the step can stop before any generate run: the detect call, the choice of
// sets and the download of a package.
TEST_F(ViewerGeneration, FailuresOfTheTaxonomyStepEndIt) {
  struct Case {
    const char* name;
    json sets;
    json detect_call;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"the generator's detect fails", json::array(),
       json{{"method", "detect"}, {"error", "PROCESSING_FAILED"}}, Kind::Sidecar},
      {"a required set the catalogue lacks",
       json::array({served_set("top", {"https://t.example/top/"}, {"gone"}, 10)}),
       detect({"https://t.example/top/a.xsd"}), Kind::SetResolution},
      {"a package that cannot be downloaded",
       [&] {
         auto set = served_set("top", {"https://t.example/top/"}, {}, 10);
         // No route exists for this path, so the server cannot deliver the package although the
         // catalogue names it.
         set["zips"][0]["url"] = url("files.example.test", "/zips/absent.zip");
         return json::array({set});
       }(),
       detect({"https://t.example/top/a.xsd"}), Kind::TaxonomyStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(job_dir_ / "fake-calls.jsonl");
    catalogue(c.sets);
    // The viewer is scripted although it must not be used: if the step went on after the failure,
    // a generate call would appear in the list.
    scenario(json::array({c.detect_call, viewer()}));
    auto r = generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(methods(), (std::vector<std::string>{"detect"})) << "nothing is generated";
  }
}

TEST_F(ViewerGeneration, APreparedPathThatIsNotUtf8IsIoBeforeAnyLaunch) {
  // A path travels to the sidecar inside JSON, which must be UTF-8, so this name cannot be sent.
  job_input::PreparedInput bad{job_input::JobDir(job_dir_ / "sub"), job_dir_ / "\xff.zip", false};
  scenario(json::array({detect(), viewer()}));
  auto r = run(generate_viewer(ctx(), bad, kReport));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  // Even detect was not called, so the path is checked before the first launch.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ViewerGeneration, CancellingDuringDetectIsCancelled) {
  // The held call never answers, so the step can return only through the cancellation.
  scenario(json::array({json{{"method", "detect"}, {"hold", true}}}));
  std::thread canceller([&] {
    if (!test_support::eventually([&] { return !calls().empty(); })) ADD_FAILURE() << "detect never ran";
    ctx().cancel.cancel();
  });
  auto r = generate();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
}

// --- the offline road ---

TEST_F(ViewerGeneration, WhatTheOfflineGeneratorMissesIsFetchedWithoutAProxy) {
  https_.route("/a.xsd", ScriptedResponse::text(200, "<schema/>", "application/xml"));
  // After fetching a.xsd the step asks the generator with discover whether more is needed; the
  // empty answer lets it generate again.
  scenario(json::array({detect(),
                        lacking(json::array({missing("files/a.xsd", url("files.example.test", "/a.xsd"))})),
                        json{{"method", "discover"}, {"missing", json::array()}}, viewer()}));
  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->completeness, Completeness::Complete);
  EXPECT_EQ(methods(), (std::vector<std::string>{"detect", "generate", "discover", "generate"}));
  // One Download for the pass of the fetch loop and one Viewer: the offline run that ended with
  // gaps reports no Viewer phase.
  EXPECT_EQ(phases(), (std::vector<OpenPhase>{OpenPhase::Taxonomy, OpenPhase::Download, OpenPhase::Viewer}));
  EXPECT_EQ(proxied_runs(), 0u);
  // The cache path from the missing list is relative to the store's fetched directory.
  EXPECT_TRUE(fs::exists(store_.fetched_dir() / "files" / "a.xsd"));
}

TEST_F(ViewerGeneration, TheOfflineQuestionIsAskedOnceAndItsAnswerLetsTheLoopFetch) {
  https_.route("/b.xsd", ScriptedResponse::text(200, "<schema/>", "application/xml"));
  const auto b = missing("files/b.xsd", url("new.example.test", "/b.xsd"));
  // Allowed: the loop fetches b; the generator then builds the viewer.
  scenario(json::array({detect(), lacking(json::array({b})),
                        json{{"method", "discover"}, {"missing", json::array()}}, viewer()}));
  // A directory in the place of the state file makes the write fail, while the answer itself still
  // counts for this job.
  fs::create_directories(allowed_hosts_.path());  // "always" cannot be stored
  port_->preset(ConsentAnswer::Always);
  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->completeness, Completeness::Complete);
  ASSERT_EQ(port_->questions().size(), 1u);
  EXPECT_EQ(port_->questions()[0].hosts, (std::vector<std::string>{"new.example.test"}));
  EXPECT_EQ(port_->questions()[0].purpose, contracts::ConsentPurpose::Taxonomy);
  EXPECT_TRUE(r->always_allow_error) << "the store failure rides along with the viewer";
  // The policy in memory has the host as always allowed although the file could not be written, so
  // the fetch goes ahead.
  EXPECT_EQ(classify_host(*policy_, "new.example.test"), HostClass::AlwaysAllowed);
  EXPECT_EQ(requests_for("/b.xsd"), 1u);
  EXPECT_EQ(proxied_runs(), 0u);
}

// --- the partial fallback after a refusal at the offline question ---

TEST_F(ViewerGeneration, AfterARefusalOnlyAViewerLackingRefusedHostsIsKept) {
  const auto refused_url = url("new.example.test", "/b.xsd");
  const auto other_url = url("files.example.test", "/c.xsd");
  // A row gives what the offline run lacks and what the accepting run then answers. An empty
  // completeness means that no viewer is kept and the refusal is returned as the error.
  struct Case {
    const char* name;
    json offline_missing;  // what the first generate run lacks
    json accepting;        // the accept-missing run's call
    bool accepting_runs;
    std::optional<Completeness> completeness;  // nothing: the saved ConsentRefused
    HostSet missing_hosts;
  };
  // The only gaps allowed are those on hosts the user refused. A gap at new.example.test gives a
  // partial viewer; one more at files.example.test, which was not refused, drops it. When such a
  // gap is known from the offline run already, as in the last row, the accepting run is not even
  // started.
  const std::vector<Case> cases = {
      {"a viewer lacking only a refused host's resource is partial",
       json::array({missing("b.xsd", refused_url)}),
       json{{"method", "generate"},
            {"viewer_files", {"index.html"}},
            {"missing", {missing("b.xsd", refused_url)}}},
       true,
       Completeness::Partial,
       {"new.example.test"}},
      {"a viewer lacking nothing is complete",
       json::array({missing("b.xsd", refused_url)}),
       json{{"method", "generate"}, {"viewer_files", {"index.html"}}},
       true,
       Completeness::Complete,
       {}},
      {"a viewer lacking a resource on another host is dropped",
       json::array({missing("b.xsd", refused_url)}),
       json{{"method", "generate"},
            {"viewer_files", {"index.html"}},
            {"missing", {missing("b.xsd", refused_url), missing("c.xsd", other_url)}}},
       true,
       std::nullopt,
       {}},
      {"no viewer files",
       json::array({missing("b.xsd", refused_url)}),
       json{{"method", "generate"}},
       true,
       std::nullopt,
       {}},
      {"the accepting run fails",
       json::array({missing("b.xsd", refused_url)}),
       json{{"method", "generate"}, {"error", "PROCESSING_FAILED"}},
       true,
       std::nullopt,
       {}},
      {"a resource known missing on a host not refused: no accepting run",
       json::array({missing("b.xsd", refused_url), missing("c.xsd", other_url)}),
       viewer(),
       false,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(job_dir_ / "fake-calls.jsonl");
    // The policy remembers answers, so a host refused in one row would no longer lead to a
    // question in the next.
    policy_->allowed_once.clear();
    policy_->refused.clear();
    port_->preset(ConsentAnswer::Cancel);
    scenario(json::array({detect(), lacking(c.offline_missing), c.accepting}));
    auto r = generate();
    EXPECT_EQ(accepting_runs(), c.accepting_runs ? 1u : 0u);
    EXPECT_EQ(proxied_runs(), 0u) << "a refusal at the offline question skips the proxy";
    if (!c.completeness) {
      ASSERT_FALSE(r);
      // Whatever went wrong in the accepting run, the user sees the refusal that led to it and not
      // that run's own failure.
      ASSERT_EQ(r.error().kind(), Kind::ConsentRefused);
      EXPECT_EQ(r.error().get_if<open_error::ConsentRefused>()->hosts, (HostSet{"new.example.test"}));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->completeness, *c.completeness);
    EXPECT_EQ(r->missing_hosts, c.missing_hosts);
    EXPECT_FALSE(r->always_allow_error);
  }
}

// The exception to the rule above: a failed accepting run gives way to the saved refusal, but a
// cancellation must stay a cancellation.
TEST_F(ViewerGeneration, TheFallbackKeepsACancellationOfItsOwnRun) {
  const auto b = missing("b.xsd", url("new.example.test", "/b.xsd"));
  port_->preset(ConsentAnswer::Cancel);
  scenario(json::array({detect(), lacking(json::array({b})), json{{"method", "generate"}, {"hold", true}}}));
  std::thread canceller([&] {
    // The accepting run is the second generate call and the only one with acceptMissing, so this
    // waits until the fallback is really running before it cancels.
    if (!test_support::eventually([&] { return accepting_runs() == 1; })) ADD_FAILURE() << "no accepting run";
    ctx().cancel.cancel();
  });
  auto r = generate();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled) << "not the saved ConsentRefused";
}

}  // namespace
}  // namespace qen::open_report::testing
