#pragma once
// The Dutch taxonomy packages of the sample folder (kvk, rj, jenv and wnt 2024) served by a loopback
// HTTPS server, and a manifest whose taxonomy sets list them with their served URLs, sizes and SHA-256:
// what a job needs to open the sample KVK reports through the real generator without leaving the machine.
//
//   auto samples = test_support::samples_dir();
//   if (!samples) GTEST_SKIP() << test_support::kSamplesAbsent;
//   test_support::SampleTaxonomies taxonomies(*samples);
//   ctx.job_manifest = taxonomies.manifest();
//   ctx.set_zip_hashes = taxonomies.set_zip_hashes();
//   // the job's fetcher must resolve "taxonomies.example.test" to loopback and trust test_support::pki()
//
// The sets: "nl-kvk-2024" requires "nl-rj-2024", which requires "nl-jenv-2024"; "nl-wnt-2024" stands
// alone and is needed by none of the KVK samples. A KVK filing refers to its own extension schema in its
// package; the generator's detect follows it to the kvk entry point it imports, which chooses "nl-kvk-2024".

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/records/manifest.h"
#include "tests/support/http_server/http_server.h"

namespace qen::test_support {

// The folder of sample reports and taxonomy packages: the environment's QEN_SAMPLES_DIR when set, else the
// one the build was configured with; nothing when it is absent (tests then skip with `kSamplesAbsent`).
std::optional<std::filesystem::path> samples_dir();
inline constexpr std::string_view kSamplesAbsent =
    "the sample reports and taxonomy packages (../shared/samples) are not on this machine";

// The sample KVK micro report package and the report path the generator's inspect lists in it.
inline constexpr std::string_view kKvkMicroSample = "nl-kvk-micro-nl-2023.zip";
inline constexpr std::string_view kKvkMicroReport =
    "nba-micro-nl-inrichtingsjaarrekening-2023/reports/jaarrekening-2023/"
    "demicrobv-jaarrekening-nl-2023-12-31.html";

class SampleTaxonomies {
 public:
  // The host name the packages are served under (the job's resolver must send it to 127.0.0.1).
  static constexpr std::string_view kHost = "taxonomies.example.test";

  // Starts the server (HTTPS with `pki()`) and reads and hashes the four packages. Throws when a package
  // is missing from `samples`.
  explicit SampleTaxonomies(const std::filesystem::path& samples);
  ~SampleTaxonomies();
  SampleTaxonomies(const SampleTaxonomies&) = delete;
  SampleTaxonomies& operator=(const SampleTaxonomies&) = delete;

  // The manifest in force for a job: the four sets, an empty allowlist, schema version 1.
  std::shared_ptr<const contracts::Manifest> manifest() const { return manifest_; }
  // Set id -> the `sha256` texts of its packages, for every set of the manifest (the job context's
  // `set_zip_hashes`).
  std::map<std::string, std::vector<std::string>> set_zip_hashes() const;
  // The `sha256` of the package of `set_id` ("nl-kvk-2024", ...).
  std::string sha256_of(std::string_view set_id) const;

  // Requests the server received for the package of `set_id`.
  std::size_t downloads_of(std::string_view set_id) const;
  const HttpServer& server() const { return server_; }

 private:
  HttpServer server_;
  std::shared_ptr<const contracts::Manifest> manifest_;
};

}  // namespace qen::test_support
