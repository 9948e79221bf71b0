// The test manifest over the sample Dutch taxonomy packages fits the real generator: the entry points its
// detect reports for the KVK micro package choose the kvk set, whose requirements close over rj and jenv,
// and the store downloads exactly those three packages from the loopback server, verified.

#include <gtest/gtest.h>

#include "core/manifest/catalogue.h"
#include "core/open_report/set_resolution.h"
#include "platform/runtime/runtime.h"
#include "sidecar/client.h"
#include "sidecar/launch.h"
#include "taxonomy/taxonomy_store.h"
#include "tests/support/loopback_net.h"
#include "tests/support/sample_taxonomies/sample_taxonomies.h"
#include "tests/support/temp_dir.h"

namespace qen::open_report::testing {
namespace {

namespace fs = std::filesystem;
using test_support::kKvkMicroReport;
using test_support::kKvkMicroSample;
using test_support::SampleTaxonomies;

// Each stage feeds the next: the detected entry points select the sets, and the ordered sets
// decide which zips are fetched and in what order their paths come back. Absent samples skip the
// test, while an absent generator fails it.
TEST(SampleManifest, TheKvkSampleNeedsTheKvkRjAndJenvPackagesAndGetsThemVerified) {
  const auto samples = test_support::samples_dir();
  if (!samples) GTEST_SKIP() << test_support::kSamplesAbsent;
  auto launch = sidecar::sidecar_launch_spec(QEN_RESOURCE_DIR);
  ASSERT_TRUE(launch.has_value()) << "the resource directory has no assembled generator";

  runtime::Runtime rt{2};
  test_support::TempDir dir{"qen-sample-manifest"};
  SampleTaxonomies taxonomies(*samples);

  auto detected = rt.block_on(sidecar::run_sidecar(
      *launch, sidecar::SidecarMode::offline(), dir.path(),
      contracts::DetectParams{contracts::InspectResultKind::Package, (*samples / kKvkMicroSample).string(),
                              std::string(kKvkMicroReport)},
      {}));
  ASSERT_TRUE(detected.has_value()) << to_string(detected.error().kind);

  const auto catalogue = manifest::catalogue_of(taxonomies.manifest()->taxonomy_sets);
  auto required = required_sets_for(catalogue, detected->entrypoints);
  ASSERT_TRUE(required.has_value());
  std::vector<std::string> ids;
  for (const auto* set : *required) ids.push_back(set->id.str());
  // Comparing the whole vector checks order as well as membership, so an extra set such as
  // nl-wnt-2024 would fail here too. The check on the last package below relies on nl-kvk-2024
  // coming last.
  EXPECT_EQ(ids, (std::vector<std::string>{"nl-jenv-2024", "nl-rj-2024", "nl-kvk-2024"}))
      << "every set after the sets it requires";

  egress::NetLog log;
  auto fetcher = fetcher::build_http_client(log, test_support::test_client_options());
  ASSERT_TRUE(fetcher.has_value());
  const auto store = taxonomy::taxonomy_store_at(dir.path());
  ASSERT_TRUE(taxonomy::init_taxonomy_store(store).has_value());
  auto packages = rt.block_on(taxonomy::ensure_set_zips(store, *fetcher, *required, {}));
  ASSERT_TRUE(packages.has_value());
  // The result has two layers: the outer value must be present before the inner one can be read,
  // and the inner one holds either the zip paths or the error printed here.
  ASSERT_TRUE(packages->has_value()) << packages->error().debug();
  ASSERT_EQ((*packages)->size(), 3u);
  // The store names a zip by the SHA-256 of its package, not by its set id. The paths follow the
  // order of `required`, so the last one belongs to nl-kvk-2024, and its bytes must equal the
  // sample file.
  EXPECT_EQ((*packages)->back(), store.zips_dir() / (taxonomies.sha256_of("nl-kvk-2024") + ".zip"));
  EXPECT_EQ(test_support::read_file((*packages)->back()),
            test_support::read_file(*samples / "tp-nl-kvk-2024.zip"));
  for (const char* id : {"nl-kvk-2024", "nl-rj-2024", "nl-jenv-2024"})
    EXPECT_EQ(taxonomies.downloads_of(id), 1u) << id;
  EXPECT_EQ(taxonomies.downloads_of("nl-wnt-2024"), 0u);
}

}  // namespace
}  // namespace qen::open_report::testing
