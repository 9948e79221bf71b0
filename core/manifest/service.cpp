/*
 * Settles which signed manifest the program runs on and hands it to readers. A refresh loads the
 * store, merges in the remembered choice, picks a winner, saves if needed and validates the
 * winner's catalogue. An unreadable store, an empty choice or a bad catalogue ends it with a
 * `ManifestError`, while a failed save only travels inside the successful result. Publishing is a
 * separate step that takes the finished record, so a refresh by itself changes nothing readers
 * see.
 */
#include "core/manifest/service.h"

namespace qen::manifest {

ManifestError ManifestError::no_trusted_manifest(std::vector<CandidateRejection> rejections) {
  ManifestError e(Kind::NoTrustedManifest);
  e.rejections_ = std::move(rejections);
  return e;
}

ManifestError ManifestError::store(state_files::StateFileError error) {
  ManifestError e(Kind::Store);
  e.store_ = std::move(error);
  return e;
}

ManifestError ManifestError::catalog(CatalogError error) {
  ManifestError e(Kind::Catalog);
  e.catalog_ = std::move(error);
  return e;
}

std::string ManifestError::text() const {
  switch (kind_) {
    case Kind::NoTrustedManifest:
      return "no stored, installer or fetched manifest can be trusted";
    case Kind::Store:
      return "could not read the stored manifest";
    case Kind::Catalog:
      break;
  }
  return "the manifest in force has an invalid taxonomy catalogue";
}

// The factories fill at most one of the two causes, so the order of these tests does not matter.
std::optional<std::string> ManifestError::cause_text() const {
  if (store_) return store_->display();
  if (catalog_) return catalog_->text();
  return std::nullopt;
}

// The dereferences rely on the factories setting the kind and its cause together. An empty
// rejection list prints as "[]".
std::string ManifestError::debug() const {
  switch (kind_) {
    case Kind::NoTrustedManifest:
      break;
    case Kind::Store:
      return "Store(" + store_->debug() + ")";
    case Kind::Catalog:
      return "Catalog(" + catalog_->debug() + ")";
  }
  std::string out = "NoTrustedManifest { rejections: [";
  for (std::size_t i = 0; i < rejections_.size(); ++i) {
    if (i > 0) out += ", ";
    out += rejections_[i].debug();
  }
  return out + "] }";
}

std::expected<ManifestInForce, ManifestError> refresh_manifest(ManifestService& service,
                                                               std::optional<ManifestCandidate> fetched,
                                                               json::UtcTime now) {
  // Load, choice and save form one read-modify-write of the files and `last_choice_`, so the lock
  // must be taken before the load.
  std::lock_guard guard(service.lock_);

  auto loaded = load_stored_manifest(service.store_);
  // Going on with an unread ratchet could make the save below drop revoked ids from the file.
  // Damaged content is no error here and arrives as `store_damaged`.
  if (!loaded) return std::unexpected(ManifestError::store(std::move(loaded.error())));
  MergedStore merged = merge_stored_manifest(*loaded, service.last_choice_);

  ChoiceCandidates candidates{service.installer_, std::move(fetched), std::move(merged.stored)};
  ChoiceContext context{{}, service.keys_, std::move(merged.revoked), check_catalogue_shim};
  auto chosen = choose_manifest(context, candidates, now);
  // Neither the files nor `last_choice_` have been touched yet, so the next refresh starts from
  // the same state.
  if (!chosen) return std::unexpected(ManifestError::no_trusted_manifest(std::move(chosen.error())));

  // Compared with the store as loaded, not as merged: a choice the files do not hold yet is written.
  const ManifestCandidate& winner = chosen->winner.candidate;
  // The test for an absent stored manifest comes first because it guards the dereferences after
  // it. Example: the disk holds A and an earlier save of B failed; B wins again from memory,
  // differs from A, and the save is retried.
  const bool must_write = !loaded->stored || winner.bytes != loaded->stored->bytes ||
                          winner.signature != loaded->stored->signature ||
                          chosen->revoked != loaded->revoked || loaded->store_damaged;
  std::optional<state_files::StateFileError> store_error;
  if (must_write) {
    if (auto saved = save_stored_manifest(service.store_, winner, chosen->revoked); !saved) {
      store_error = std::move(saved.error());
    }
  }
  // Recorded before the catalogue check, so a winner with an invalid catalogue is still
  // remembered, and saved if that was needed. It must also precede the return below, which moves
  // from the object `winner` refers to.
  service.last_choice_ = LastChoice{winner, chosen->revoked, !store_error};

  auto catalogue = validate_catalogue(chosen->winner.manifest.taxonomy_sets);
  if (!catalogue) return std::unexpected(ManifestError::catalog(std::move(catalogue.error())));

  return ManifestInForce{std::move(chosen->winner),
                         chosen->source,
                         std::move(chosen->rejections),
                         std::move(*catalogue),
                         std::move(store_error),
                         loaded->store_damaged,
                         std::nullopt};
}

// The caller gets its own share of the record, which stays alive even if another is published
// meanwhile.
std::shared_ptr<const ManifestInForce> PublishedManifest::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

void publish_manifest(PublishedManifest& state, ManifestInForce record) {
  const auto& telemetry = record.manifest.manifest.telemetry;
  // Only an explicit false turns reports off: no telemetry section gives true, and so does a
  // section without the value. `telemetry` refers into `record`, so this must run before the
  // record is moved.
  const bool crash_reports = !telemetry || telemetry->crash_reports.value_or(true);
  // The switch and the handle are not changed as one: a reader in between can see the new switch
  // with the previous manifest.
  state.crash_reports_.exchange(crash_reports, std::memory_order_acq_rel);
  auto handle = std::make_shared<const ManifestInForce>(std::move(record));
  std::shared_ptr<const ManifestInForce> previous;
  {
    std::lock_guard guard(state.lock_);
    previous = std::exchange(state.current_, std::move(handle));
  }
  // The previous record is released here, outside the lock, unless a reader still holds it.
}

}  // namespace qen::manifest
