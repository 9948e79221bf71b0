// Building the application state on a profile: what it creates and leaves alone, its failures with
// their texts, the taxonomy store's leftovers, and the first-party client's user agent on the wire.

#include <gtest/gtest.h>

#include "core/manifest/trust.h"
#include "desktop/state/app_state.h"
#include "platform/runtime/runtime.h"
#include "tests/support/loopback_net.h"
#include "tests/support/temp_dir.h"

namespace qen::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Lists everything below the root as relative paths, with "/" after directories, so that a file
// and a folder of the same name differ. The root itself is not listed. Sorting makes the result
// comparable, since directory iteration has no fixed order.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a temporary home and a runtime. Tests take the inputs, change what they need and
// pass them to build_app_state.
class AppStateBuild : public ::testing::Test {
 protected:
  // Only names paths below the temporary home and creates none of them, so whatever exists after a
  // build was made by the build. The resolver, the CA file and the origin keep their defaults; the
  // user agent test sets them.
  AppStateInputs inputs(std::string version = {}) {
    AppStateInputs in;
    in.roaming = home_ / "data" / "report.dorla.viewer";
    in.local = home_ / "cache" / "report.dorla.viewer";
    // Dereferenced without a check, so the built-in trust has to load for any test here to run.
    in.trust = *manifest::load_builtin_manifest_trust();
    in.sidecar = sidecar::SidecarLaunch{home_ / "res" / "sidecar/python/bin/python3",
                                        {"-I", "-B", "-m", "qen_sidecar"},
                                        home_ / "res" / "viewer-branding",
                                        home_ / "res" / "THIRD-PARTY-NOTICES.txt"};
    // A plain pointer to the fixture's runtime, which has to outlive the state. It does, as each
    // state is a local of its test.
    in.runtime = &rt_;
    in.version_text = std::move(version);
    return in;
  }

  runtime::Runtime rt_{2};
  TempDir home_{"qen-state"};
};

TEST_F(AppStateBuild, AFreshProfileGetsItsDirectoriesAndNoStateFile) {
  auto state = build_app_state(inputs());
  ASSERT_TRUE(state) << state.error().text();
  const AppState& s = **state;
  // An exact list, so one extra file or folder fails the test. It has two folders more than
  // create_data_dirs makes by itself: fetched/ and zips/ below taxonomies/.
  EXPECT_EQ(tree(home_.path()),
            (std::vector<std::string>{"cache/", "cache/report.dorla.viewer/", "cache/report.dorla.viewer/jobs/",
                                      "cache/report.dorla.viewer/taxonomies/",
                                      "cache/report.dorla.viewer/taxonomies/fetched/",
                                      "cache/report.dorla.viewer/taxonomies/zips/",
                                      "cache/report.dorla.viewer/viewer-cache/", "data/", "data/report.dorla.viewer/",
                                      "data/report.dorla.viewer/manifest/", "data/report.dorla.viewer/reports/",
                                      "data/report.dorla.viewer/updates/"}));
  EXPECT_EQ(s.app_version, (manifest::AppVersion{0, 1, 12}));
  EXPECT_EQ(s.pipeline.archive_limits, (archive::ArchiveLimits{20000, 2147483648ull, 100}));
  // The stores already know their file paths although the listing above has no such file: building
  // the state does not write them.
  EXPECT_EQ(s.pipeline.recent->path(), home_ / "data/report.dorla.viewer/recent.json");
  EXPECT_EQ(s.pipeline.allowed_hosts->path(), home_ / "data/report.dorla.viewer/allowed-hosts.json");
  EXPECT_EQ(s.settings->path(), home_ / "data/report.dorla.viewer/settings.json");
  EXPECT_EQ(s.pipeline.sidecar_program, home_ / "res/sidecar/python/bin/python3");
  EXPECT_EQ(s.pipeline.sidecar_arguments, (std::vector<std::string>{"-I", "-B", "-m", "qen_sidecar"}));
  EXPECT_EQ(s.pipeline.branding_dir, home_ / "res/viewer-branding");
  EXPECT_EQ(s.notices_file, home_ / "res/THIRD-PARTY-NOTICES.txt");
  EXPECT_EQ(s.viewer_cache.dir(), home_ / "cache/report.dorla.viewer/viewer-cache");
  EXPECT_EQ(s.viewer_cache.byte_limit(), 1073741824u);
  EXPECT_EQ(s.pipeline.taxonomy_store.root(), home_ / "cache/report.dorla.viewer/taxonomies");
  EXPECT_TRUE(std::holds_alternative<updates::state::Current>(s.update_state->snapshot()));
  EXPECT_FALSE(s.job_queue.update_required());
  EXPECT_TRUE(s.job_queue.snapshot().empty());
  EXPECT_FALSE(s.manifest_in_force.current());
  // The inputs name no origin. The user agent test sets one and expects true.
  EXPECT_FALSE(s.release_origin_present);
  EXPECT_TRUE(s.crash_reports_enabled.load());
  EXPECT_TRUE(s.jobs.registry.tickets.empty());
  EXPECT_TRUE(s.consent_answers->requests.empty());
}

TEST_F(AppStateBuild, TheJobQueueRefusesJobsWhileAnUpdateIsRequired) {
  auto state = build_app_state(inputs());
  ASSERT_TRUE(state);
  auto& s = **state;
  // Publishing takes an epoch that was claimed first, so the test claims one and insists that the
  // publish is accepted.
  const auto epoch = s.update_state->claim_epoch();
  ASSERT_TRUE(s.update_state->publish(epoch, updates::state::Required{{0, 2, 0}}));
  // Nothing was said to the queue itself: it has to learn of the required update from the
  // published state. Version 0.2.0 is above the 0.1.12 that the state runs as.
  EXPECT_TRUE(s.job_queue.update_required());
  // The ticket is new, so the required update is the reason for the refusal.
  EXPECT_FALSE(s.job_queue.enqueue_unless_update_required(s.job_queue.next_ticket()));
}

TEST_F(AppStateBuild, FailuresGiveTheirFixedTexts) {
  {
    // Two numbers only, where a version such as 0.1.12 has three.
    auto state = build_app_state(inputs("0.1"));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), StartupError::Kind::Version);
    EXPECT_EQ(state.error().text(), "the app version is not a valid version");
  }
  {
    // A Local AppData that cannot be written: only the roaming root is made.
    TempDir other("qen-state");
    AppStateInputs in = inputs();
    // A file in the place of a parent folder blocks the local root whoever runs the test, which
    // permission bits would not do for root.
    write_file(other / "cache", "a file where the folder should be");
    in.roaming = other / "data" / "report.dorla.viewer";
    in.local = other / "cache" / "report.dorla.viewer";
    auto state = build_app_state(std::move(in));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), StartupError::Kind::Directories);
    EXPECT_EQ(state.error().text(), "could not create the app directories");
    // The roaming root is made first and is not removed on failure. It has no subfolders, so the
    // local root is attempted before those.
    EXPECT_EQ(tree(other.path()), (std::vector<std::string>{"cache", "data/", "data/report.dorla.viewer/"}));
  }
  {
    // The taxonomy store's folder is taken by a file.
    TempDir other("qen-state");
    AppStateInputs in = inputs();
    in.roaming = other / "data";
    in.local = other / "cache";
    // Making the folder beforehand is fine for the directory step, which accepts existing ones.
    // Only zips is blocked, so the failure is of kind Taxonomies and not Directories.
    fs::create_directories(other / "cache" / "taxonomies");
    write_file(other / "cache" / "taxonomies" / "zips", "x");
    auto state = build_app_state(std::move(in));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), StartupError::Kind::Taxonomies);
    EXPECT_EQ(state.error().text(), "could not open the taxonomy store");
  }
}

TEST_F(AppStateBuild, LeftoverDownloadsAreDeletedAndEverythingElseStays) {
  const fs::path zips = home_ / "cache" / "report.dorla.viewer" / "taxonomies" / "zips";
  fs::create_directories(zips / ".qen-download-dir");
  // The prefix ".qen-download-" decides, whatever follows it: nothing, "a1b2c3" or ".zip".
  // ".qen-download" lacks the last hyphen and "qen-download-x" the leading dot, so both stay, as
  // does the finished zip.
  for (const char* name : {".qen-download-a1b2c3", ".qen-download-", ".qen-download", "qen-download-x",
                           "0123abcd.zip", ".qen-download-.zip"})
    write_file(zips / name, "bytes");
  // A plain remove deletes an empty directory but not one with something in it, so this file is
  // what makes the deletion fail.
  write_file(zips / ".qen-download-dir" / "inside", "x");
  // A leftover directory of that name cannot be deleted as a file: the store does not open.
  ASSERT_FALSE(build_app_state(inputs()));
  // The failed build may already have deleted some of the leftover files, depending on the order
  // of the listing. The final check holds either way.
  fs::remove_all(zips / ".qen-download-dir");
  auto state = build_app_state(inputs());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(test_support::dir_entries(zips), (std::vector<std::string>{".qen-download", "0123abcd.zip", "qen-download-x"}));
}

TEST_F(AppStateBuild, FirstPartyRequestsCarryTheProductsUserAgent) {
  test_support::HttpServer server(test_support::pki());
  server.route("/desktop/manifest/v1.json", test_support::ScriptedResponse::text(200, "{}", "application/json"));
  AppStateInputs in = inputs();
  // The host name of the origin resolves to the loopback server, and the CA file lets the client
  // accept that server's certificate.
  in.resolver = test_support::loopback_resolver();
  in.ca_file = test_support::pki().ca_file();
  // The result is dereferenced without a check, so the URL has to be acceptable as a first-party
  // origin.
  in.origin = *fetcher::new_first_party_origin(test_support::parse_url(server.origin("releases.example.test") + "/"));
  auto state = build_app_state(std::move(in));
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)->release_origin_present);
  // Uses the fetcher that the build made, not one of the test's own, so the header and the log
  // entry below show how the state wired its client.
  auto got = rt_.block_on(manifest::fetch_manifest_resource((*state)->manifest_service.fetcher(),
                                                            std::string(manifest::kManifestPath)));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = server.requests();
  // Exactly one request: building the state sent none, and the fetch was not repeated. Stopping
  // here also guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Dorla Report-viewer/0.1.12");
  // The request is in the application's network log.
  ASSERT_EQ((*state)->net_log.snapshot().size(), 1u);
  EXPECT_EQ((*state)->net_log.snapshot()[0].purpose, egress::NetLogPurpose::Manifest);
}

}  // namespace
}  // namespace qen::desktop
