// The open-report job end to end with the real bundled generator: the sample KVK micro package opened
// through `run_open_report`, its taxonomy sets resolved from a test manifest whose packages (the sample
// Dutch taxonomy packages) come from a loopback HTTPS server; the viewer generated offline, branded,
// stored in the viewer cache and recorded in "recent.json"; then the same file opened again as a cache hit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/open_report/open_report_job.h"
#include "desktop/recent_list.h"
#include "platform/runtime/runtime.h"
#include "sidecar/launch.h"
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
    env_->sidecar = launch_;
    env_->manifest = taxonomies_->manifest();
    env_->set_zip_hashes = taxonomies_->set_zip_hashes();
    env_->report_path = *samples_ / kKvkMicroSample;
  }

  // One job over the environment whose clock reads `now`.
  std::expected<OpenOutcome, OpenError> open_at(json::UtcTime now) {
    OpenContext ctx = env_->context();
    ctx.now = [now] { return now; };
    return rt_.block_on(run_open_report(ctx));
  }

  std::vector<viewer_cache::ListedEntry> entries() const { return env_->cache_entries(); }

  runtime::Runtime rt_{4};
  std::optional<fs::path> samples_;
  sidecar::SidecarLaunch launch_;
  std::optional<test_support::SampleTaxonomies> taxonomies_;
  std::optional<test_support::OpenJobEnv> env_;
};

TEST_F(OpenReportEndToEnd, TheKvkPackageIsGeneratedStoredRecordedAndThenReopenedFromTheCache) {
  // First opening: a miss, generated with the three packages the report needs.
  auto first = open_at(at(1'767'225'600));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(env_->phases(), (std::vector<OpenPhase>{OpenPhase::Started, OpenPhase::Inspected,
                                                    OpenPhase::Taxonomy, OpenPhase::Viewer}))
      << "nothing missing offline: no fetch pass and no proxied run";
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
  auto recent = desktop::read_recent_list(env_->recent);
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
  recent = desktop::read_recent_list(env_->recent);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u) << "one entry per report";
  EXPECT_EQ((*recent)[0].opened_at, at(1'767'312'000));
  EXPECT_TRUE(env_->job_dirs().empty());
}

}  // namespace
}  // namespace qen::open_report::testing
