#pragma once
// The manifest service: which signed manifest is in force.
//
// `refresh_manifest` loads the store, merges it with the service's last choice, lets the choice pick among
// the stored, installer and (optionally) fetched candidates, writes the store back when the choice changed
// it, builds the winner's catalogue map and returns the whole result, `ManifestInForce`. `publish_manifest`
// makes such a record the manifest in force and sets the crash-report switch from it. See README.md.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/json/rfc3339.h"
#include "core/manifest/catalogue.h"
#include "core/manifest/choice.h"
#include "core/manifest/endpoint.h"
#include "core/manifest/store.h"
#include "core/manifest/trust.h"
#include "egress/fetcher/fetch_error.h"
#include "state_files/json_state_file.h"

namespace qen::manifest {

// The result of a successful refresh. Immutable once built; shared read-only.
struct ManifestInForce {
  VerifiedManifest manifest;
  CandidateSource source = CandidateSource::Installer;
  std::vector<CandidateRejection> rejections;
  CatalogueMap catalogue;
  std::optional<state_files::StateFileError> store_error;  // a failed write of this refresh
  bool store_damaged = false;                              // a store file was found damaged when loading
  std::optional<fetcher::FetchError> fetch_error;          // set by the start-up task, never by the refresh
};

class ManifestError {
 public:
  enum class Kind : std::uint8_t { NoTrustedManifest, Store, Catalog };

  static ManifestError no_trusted_manifest(std::vector<CandidateRejection> rejections);
  static ManifestError store(state_files::StateFileError error);
  static ManifestError catalog(CatalogError error);

  Kind kind() const { return kind_; }
  const std::vector<CandidateRejection>& rejections() const { return rejections_; }  // NoTrustedManifest
  const std::optional<state_files::StateFileError>& store_error() const { return store_; }
  const std::optional<CatalogError>& catalog_error() const { return catalog_; }

  // "no stored, installer or fetched manifest can be trusted", "could not read the stored manifest",
  // "the manifest in force has an invalid taxonomy catalogue".
  std::string text() const;
  // The cause's text (Store, Catalog); nothing for NoTrustedManifest.
  std::optional<std::string> cause_text() const;
  // "NoTrustedManifest { rejections: [...] }", "Store(Io { ... })", "Catalog(Cycle([...]))".
  std::string debug() const;

 private:
  explicit ManifestError(Kind k) : kind_(k) {}
  Kind kind_;
  std::vector<CandidateRejection> rejections_;
  std::optional<state_files::StateFileError> store_;
  std::optional<CatalogError> catalog_;
};

// Built once with the application state. The service lock guards the last choice and orders every use of
// the store; `refresh_manifest` holds it from start to end.
class ManifestService {
 public:
  ManifestService(ManifestTrust trust, ManifestStore store, fetcher::FirstPartyFetcher fetcher)
      : keys_(std::move(trust.keys)),
        installer_(std::move(trust.installer)),
        store_(std::move(store)),
        fetcher_(std::move(fetcher)) {}
  ManifestService(const ManifestService&) = delete;
  ManifestService& operator=(const ManifestService&) = delete;

  const ManifestKeySet& keys() const { return keys_; }
  const ManifestCandidate& installer() const { return installer_; }
  const ManifestStore& store() const { return store_; }
  // For the start-up task's manifest fetch; the refresh does not use it.
  const fetcher::FirstPartyFetcher& fetcher() const { return fetcher_; }

 private:
  friend std::expected<ManifestInForce, ManifestError> refresh_manifest(
      ManifestService& service, std::optional<ManifestCandidate> fetched, json::UtcTime now);
  ManifestKeySet keys_;
  ManifestCandidate installer_;
  ManifestStore store_;
  fetcher::FirstPartyFetcher fetcher_;
  std::mutex lock_;
  std::optional<LastChoice> last_choice_;
};

// One refresh at `now`, with the fetched candidate when there is one. Blocks for its file work.
std::expected<ManifestInForce, ManifestError> refresh_manifest(ManifestService& service,
                                                               std::optional<ManifestCandidate> fetched,
                                                               json::UtcTime now);

// The manifest in force and the crash-report switch of the application state. The mutex is held only to
// swap or copy the shared handle; readers then read their copy at leisure.
class PublishedManifest {
 public:
  // Absent until the first publish.
  std::shared_ptr<const ManifestInForce> current() const;
  // True until a published manifest switches crash reports off.
  bool crash_reports_enabled() const { return crash_reports_.load(std::memory_order_acquire); }

 private:
  friend void publish_manifest(PublishedManifest& state, ManifestInForce record);
  mutable std::mutex lock_;
  std::shared_ptr<const ManifestInForce> current_;
  std::atomic<bool> crash_reports_{true};
};

// Sets the crash-report switch from the record's "telemetry"/"crashReports" (absent means on), then
// replaces the manifest in force with the record.
void publish_manifest(PublishedManifest& state, ManifestInForce record);

}  // namespace qen::manifest
