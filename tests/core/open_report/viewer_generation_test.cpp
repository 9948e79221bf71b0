// Viewer generation against the scripted fake sidecar and a loopback HTTPS server: the taxonomy step
// (detect, sets, packages), the offline road with its one consent question, the proxied runs through a
// real egress proxy that the fake fetches through, the shared byte budget, and the partial fallback.

#include "core/open_report/viewer_generation.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/core/open_report/step_fixture.h"
#include "tests/support/eventually.h"

namespace qen::open_report::testing {
namespace {

using egress::ConsentAnswer;
using egress::HostClass;
using Kind = OpenError::Kind;
using viewer_cache::Completeness;
using namespace std::chrono_literals;

constexpr const char* kReport = "report/annual.xhtml";

class ViewerGeneration : public StepFixture {
 protected:
  ViewerGeneration() {
    ctx().proxy_runs.runtime = &rt_;
    ctx().proxy_runs.settings.connect_port = https_.port();
  }

  std::expected<GenerationResult, OpenError> generate() {
    return run(generate_viewer(ctx(), input_, kReport));
  }

  // A taxonomy set whose one package of `size` bytes the loopback server serves at /zips/<id>.zip.
  json served_set(const std::string& id, std::vector<std::string> prefixes,
                  std::vector<std::string> requires_sets, std::uint64_t size) {
    const std::string path = "/zips/" + id + ".zip";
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
  void catalogue(json sets) {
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

  static json detect(std::vector<std::string> entrypoints = {}) {
    return json{{"method", "detect"}, {"entrypoints", std::move(entrypoints)}};
  }
  static json viewer() {
    return json{{"method", "generate"}, {"viewer_files", {"index.html"}}, {"title", "Annual"}};
  }
  static json lacking(json missing) { return json{{"method", "generate"}, {"missing", std::move(missing)}}; }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["method"]);
    return out;
  }
  // The generate calls made with "acceptMissing" / through the proxy.
  std::size_t accepting_runs() const {
    std::size_t n = 0;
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

// --- the taxonomy step ---

TEST_F(ViewerGeneration, AnOfflineViewerNeedsNoProxyAndNoQuestion) {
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
  EXPECT_EQ(c[1]["params"]["taxonomyPackages"],
            (json{(zips / (test_support::generated_sha256_hex(3000) + ".zip")).string(),
                  (zips / (test_support::generated_sha256_hex(5000) + ".zip")).string()}))
      << "every set after the sets it requires";
  EXPECT_EQ(c[1]["params"]["cacheDir"], store_.fetched_dir().string());
  EXPECT_EQ(proxied_runs(), 0u);
  EXPECT_EQ(requests_for("/zips/other.zip"), 0u);
}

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
         set["zips"][0]["url"] = url("files.example.test", "/zips/absent.zip");
         return json::array({set});
       }(),
       detect({"https://t.example/top/a.xsd"}), Kind::TaxonomyStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(job_dir_ / "fake-calls.jsonl");
    catalogue(c.sets);
    scenario(json::array({c.detect_call, viewer()}));
    auto r = generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(methods(), (std::vector<std::string>{"detect"})) << "nothing is generated";
  }
}

TEST_F(ViewerGeneration, APreparedPathThatIsNotUtf8IsIoBeforeAnyLaunch) {
  job_input::PreparedInput bad{job_input::JobDir(job_dir_ / "sub"), job_dir_ / "\xff.zip", false};
  scenario(json::array({detect(), viewer()}));
  auto r = run(generate_viewer(ctx(), bad, kReport));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ViewerGeneration, CancellingDuringDetectIsCancelled) {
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
  scenario(json::array({detect(),
                        lacking(json::array({missing("files/a.xsd", url("files.example.test", "/a.xsd"))})),
                        json{{"method", "discover"}, {"missing", json::array()}}, viewer()}));
  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->completeness, Completeness::Complete);
  EXPECT_EQ(methods(), (std::vector<std::string>{"detect", "generate", "discover", "generate"}));
  EXPECT_EQ(phases(), (std::vector<OpenPhase>{OpenPhase::Taxonomy, OpenPhase::Download, OpenPhase::Viewer}));
  EXPECT_EQ(proxied_runs(), 0u);
  EXPECT_TRUE(fs::exists(store_.fetched_dir() / "files" / "a.xsd"));
}

TEST_F(ViewerGeneration, TheOfflineQuestionIsAskedOnceAndItsAnswerLetsTheLoopFetch) {
  https_.route("/b.xsd", ScriptedResponse::text(200, "<schema/>", "application/xml"));
  const auto b = missing("files/b.xsd", url("new.example.test", "/b.xsd"));
  // Allowed: the loop fetches b; the generator then builds the viewer.
  scenario(json::array({detect(), lacking(json::array({b})),
                        json{{"method", "discover"}, {"missing", json::array()}}, viewer()}));
  fs::create_directories(allowed_hosts_.path());  // "always" cannot be stored
  port_->preset(ConsentAnswer::Always);
  auto r = generate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->completeness, Completeness::Complete);
  ASSERT_EQ(port_->questions().size(), 1u);
  EXPECT_EQ(port_->questions()[0].hosts, (std::vector<std::string>{"new.example.test"}));
  EXPECT_EQ(port_->questions()[0].purpose, contracts::ConsentPurpose::Taxonomy);
  EXPECT_TRUE(r->always_allow_error) << "the store failure rides along with the viewer";
  EXPECT_EQ(classify_host(*policy_, "new.example.test"), HostClass::AlwaysAllowed);
  EXPECT_EQ(requests_for("/b.xsd"), 1u);
  EXPECT_EQ(proxied_runs(), 0u);
}

// --- the partial fallback after a refusal at the offline question ---

TEST_F(ViewerGeneration, AfterARefusalOnlyAViewerLackingRefusedHostsIsKept) {
  const auto refused_url = url("new.example.test", "/b.xsd");
  const auto other_url = url("files.example.test", "/c.xsd");
  struct Case {
    const char* name;
    json offline_missing;  // what the first generate run lacks
    json accepting;        // the accept-missing run's call
    bool accepting_runs;
    std::optional<Completeness> completeness;  // nothing: the saved ConsentRefused
    HostSet missing_hosts;
  };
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
    *policy_ = egress::HostPolicy{.trusted = {"files.example.test"}};
    port_->preset(ConsentAnswer::Cancel);
    scenario(json::array({detect(), lacking(c.offline_missing), c.accepting}));
    auto r = generate();
    EXPECT_EQ(accepting_runs(), c.accepting_runs ? 1u : 0u);
    EXPECT_EQ(proxied_runs(), 0u) << "a refusal at the offline question skips the proxy";
    if (!c.completeness) {
      ASSERT_FALSE(r);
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

TEST_F(ViewerGeneration, TheFallbackKeepsACancellationOfItsOwnRun) {
  const auto b = missing("b.xsd", url("new.example.test", "/b.xsd"));
  port_->preset(ConsentAnswer::Cancel);
  scenario(json::array({detect(), lacking(json::array({b})), json{{"method", "generate"}, {"hold", true}}}));
  std::thread canceller([&] {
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
