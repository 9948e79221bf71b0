// The application's sidecar client driving the assembled generator: a real process started from the
// resource directory beside the executable, in the sandbox environment, for each of the five methods.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "sidecar/client.h"
#include "sidecar/launch.h"
#include "tests/support/http_server/http_server.h"
#include "tests/support/temp_dir.h"

namespace qen::sidecar::testing {
namespace {

namespace fs = std::filesystem;
using contracts::ErrorCode;
using contracts::InspectResultKind;
using contracts::MissingResource;
using contracts::ProgressParamsStep;
using test_support::read_file;

const fs::path kInputs = QEN_GENERATOR_TEST_INPUTS;
// The report's path inside report.zip, in the form in which inspect lists it and the other calls
// expect it.
const std::string kReport = "voorbeeld-2024/reports/jaarrekening/verslag.xhtml";
// Missing files are reported with this URL and a relative path made from it, in which the scheme
// becomes the first directory: https/example.test/tax/2024/entry.xsd.
const std::string kEntry = "https://example.test/tax/2024/entry.xsd";

// Base64 of the first 12 bytes of the file's SHA-256.
std::string package_hash(const fs::path& p) {
  const std::string data = read_file(p);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // Twelve bytes encode to exactly sixteen characters with no padding; the seventeenth place is
  // for the NUL that EVP_EncodeBlock adds.
  std::array<unsigned char, 17> text{};
  EVP_EncodeBlock(text.data(), digest.data(), 12);
  return std::string(reinterpret_cast<const char*>(text.data()), 16);
}

class GeneratorClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "cache");
    auto launch = sidecar_launch_spec(QEN_RESOURCE_DIR);
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty launch description.
    ASSERT_TRUE(launch.has_value())
        << "the resource directory has no assembled generator; build qen_generator";
    launch_ = *launch;
  }

  template <class Params>
  SidecarResult<typename contracts::SidecarResultOf<Params>::type> run(
      Params params, SidecarMode mode = SidecarMode::offline()) {
    // Cleared on each call, so after a second run in the same test steps_ holds only that run's
    // progress.
    steps_.clear();
    // Capturing this is enough because block_on does not return until the call has finished, and
    // the fixture outlives it.
    auto progress = [this](ProgressParamsStep step) { steps_.push_back(step); };
    return rt_.block_on(run_sidecar(launch_, std::move(mode), root_, std::move(params), {}, progress));
  }

  contracts::GenerateParams generate_params(std::vector<std::string> packages,
                                            std::optional<bool> accept = {}) {
    // The fields are filled by position and several neighbours are strings, so two swapped paths
    // would still compile. Keep this order in step with the declaration.
    return contracts::GenerateParams{accept,
                                     (root_ / "cache").string(),
                                     InspectResultKind::Package,
                                     (root_ / "out").string(),
                                     (kInputs / "report.zip").string(),
                                     kReport,
                                     std::move(packages)};
  }

  contracts::DiscoverParams discover_params(std::vector<std::string> packages) {
    return contracts::DiscoverParams{(root_ / "cache").string(), InspectResultKind::Package,
                                     (kInputs / "report.zip").string(), kReport, std::move(packages)};
  }

  runtime::Runtime rt_{2};
  test_support::TempDir dir_{"qen-generator-client"};
  // Must stay below dir_: members are initialised in declaration order, and this one reads the
  // directory's path.
  fs::path root_ = dir_.path();
  SidecarLaunch launch_;
  std::vector<ProgressParamsStep> steps_;
};

TEST_F(GeneratorClient, InspectListsTheReportsOfPackagesAndDocuments) {
  struct Case {
    InspectResultKind kind;
    std::string file;
    std::vector<std::string> reports;
  };
  // A package lists the paths inside the archive, in order, while a single document is listed
  // under its own file name.
  const std::vector<Case> cases = {
      {InspectResultKind::Package, "report.zip", {kReport}},
      {InspectResultKind::Package,
       "two-reports.zip",
       {"voorbeeld-2024/reports/2023/verslag-2023.xhtml", "voorbeeld-2024/reports/2024/verslag-2024.xhtml"}},
      {InspectResultKind::Document, "input", {"input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = run(contracts::InspectParams{c.kind, (kInputs / c.file).string()});
    ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
    EXPECT_EQ(r->kind, c.kind);
    std::vector<std::string> paths;
    for (const auto& ref : r->reports) paths.push_back(ref.path);
    EXPECT_EQ(paths, c.reports);
    EXPECT_EQ(steps_, std::vector<ProgressParamsStep>{ProgressParamsStep::LoadingReport});
  }
}

TEST_F(GeneratorClient, HashIsTheSixteenCharacterPackageHash) {
  // Two different archives are hashed, so a constant or stale value could not pass; the expected
  // text is computed here independently with OpenSSL.
  for (const char* file : {"report.zip", "two-reports.zip"}) {
    auto r = run(contracts::HashParams{(kInputs / file).string()});
    ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
    EXPECT_EQ(r->report_package_hash.str(), package_hash(kInputs / file));
  }
}

TEST_F(GeneratorClient, DetectGivesTheSchemaReferences) {
  auto r =
      run(contracts::DetectParams{InspectResultKind::Package, (kInputs / "report.zip").string(), kReport});
  ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
  EXPECT_EQ(r->entrypoints, std::vector<std::string>{kEntry});
}

TEST_F(GeneratorClient, DiscoverReportsWhatNoPackageHolds) {
  // With no packages and the default offline mode, the schema cannot be found. That is still a
  // successful reply which names the missing file, not an error.
  auto without = run(discover_params({}));
  ASSERT_TRUE(without.has_value()) << to_string(without.error().kind);
  EXPECT_EQ(without->missing,
            (std::vector<MissingResource>{{"https/example.test/tax/2024/entry.xsd", kEntry}}));
  EXPECT_EQ(steps_, (std::vector<ProgressParamsStep>{ProgressParamsStep::LoadingReport,
                                                     ProgressParamsStep::LoadingTaxonomy}));
  // The same cache directory is used again; the difference between the two runs is the package
  // that holds the schema.
  auto with = run(discover_params({(kInputs / "taxonomy.zip").string()}));
  ASSERT_TRUE(with.has_value()) << to_string(with.error().kind);
  EXPECT_TRUE(with->missing.empty());
}

TEST_F(GeneratorClient, GenerateWritesTheViewerWithProgress) {
  auto r = run(generate_params({(kInputs / "taxonomy.zip").string()}));
  ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
  EXPECT_TRUE(r->missing.empty());
  EXPECT_EQ(r->title, "Voorbeeld jaarrekening 2024");
  // The whole sequence is compared, so a repeated, skipped or reordered step fails.
  EXPECT_EQ(steps_, (std::vector<ProgressParamsStep>{
                        ProgressParamsStep::LoadingReport, ProgressParamsStep::LoadingTaxonomy,
                        ProgressParamsStep::BuildingViewer, ProgressParamsStep::WritingViewer}));
  // Without this check an empty list would pass the loop below, which then would have nothing to
  // look at.
  ASSERT_FALSE(r->viewer_files.empty());
  // The returned names are relative to the output directory, so they are joined to it before the
  // check on disk.
  for (const auto& file : r->viewer_files) EXPECT_TRUE(fs::is_regular_file(root_ / "out" / file)) << file;
  // These files are required, but further ones may be present.
  for (const char* file : {"verslag.xhtml", "brindle.js", "brindle-data.json", "img/logo.png"}) {
    EXPECT_NE(std::find(r->viewer_files.begin(), r->viewer_files.end(), file), r->viewer_files.end()) << file;
  }
  EXPECT_NE(read_file(root_ / "out" / "brindle.js")
                .find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
            std::string::npos);
}

TEST_F(GeneratorClient, GenerateWithResourcesMissingBuildsOnlyWhenMissingIsAccepted) {
  // Acceptance is left unset here, so the reply succeeds, names the missing file and lists no
  // viewer files.
  auto refused = run(generate_params({}));
  ASSERT_TRUE(refused.has_value()) << to_string(refused.error().kind);
  EXPECT_EQ(refused->missing,
            (std::vector<MissingResource>{{"https/example.test/tax/2024/entry.xsd", kEntry}}));
  EXPECT_TRUE(refused->viewer_files.empty());
  EXPECT_EQ(steps_.size(), 2u);  // no viewer phase
  auto accepted = run(generate_params({}, true));
  ASSERT_TRUE(accepted.has_value()) << to_string(accepted.error().kind);
  // Accepting the gap does not hide it: the viewer is built and the same missing file is still
  // reported.
  EXPECT_EQ(accepted->missing, refused->missing);
  EXPECT_FALSE(accepted->viewer_files.empty());
}

TEST_F(GeneratorClient, FailuresArriveAsErrorRepliesWithTheirCode) {
  struct Case {
    InspectResultKind kind;
    std::string file;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {InspectResultKind::Document, "plain.html", ErrorCode::NotAnIxbrlReport},
      {InspectResultKind::Package, "damaged.zip", ErrorCode::InvalidArchive},
      {InspectResultKind::Package, "absent.zip", ErrorCode::ProcessingFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = run(contracts::InspectParams{c.kind, (kInputs / c.file).string()});
    ASSERT_FALSE(r.has_value());
    // Comparing with an rpc error shows that the generator itself answered with this code, rather
    // than the call failing in some other way.
    EXPECT_EQ(r.error(), SidecarError::rpc(c.code));
  }
  // The same damaged archive that gives InvalidArchive as a report gives TaxonomyDownloadFailed
  // when passed as a taxonomy package.
  auto bad_package = run(discover_params({(kInputs / "damaged.zip").string()}));
  ASSERT_FALSE(bad_package.has_value());
  EXPECT_EQ(bad_package.error(), SidecarError::rpc(ErrorCode::TaxonomyDownloadFailed));
}

// In proxy mode the sandbox's proxy variables carry the credential; the generator asks the proxy for a
// tunnel with it. This stand-in proxy refuses every tunnel, so the file stays missing.
TEST_F(GeneratorClient, ProxyModeAsksTheProxyNamedByTheSandbox) {
  test_support::HttpServer proxy(test_support::HttpServer::Options{
      false, nullptr,
      [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse::text(403, ""); },
      false});
  const std::string password(64, 'a');
  auto r = run(discover_params({}), SidecarMode::proxy(password, proxy.port()));
  ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
  EXPECT_EQ(r->missing, (std::vector<MissingResource>{{"https/example.test/tax/2024/entry.xsd", kEntry}}));
  auto requests = proxy.requests();
  // Exactly one request is expected, so a refused tunnel is not tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "example.test:443");
  // "qen:" and 64 characters make 68 bytes, which encode to 92 characters and a NUL, so 128 is
  // enough. The returned length leaves the NUL out.
  std::array<unsigned char, 128> credential{};
  const std::string user_password = "qen:" + password;
  const int length =
      EVP_EncodeBlock(credential.data(), reinterpret_cast<const unsigned char*>(user_password.data()),
                      static_cast<int>(user_password.size()));
  EXPECT_EQ(requests[0].header("Proxy-Authorization"),
            "Basic " + std::string(reinterpret_cast<const char*>(credential.data()), length));
}

}  // namespace
}  // namespace qen::sidecar::testing
