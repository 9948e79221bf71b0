/*
 * Takes a viewer from the job's hands into the shared cache, or revives one already there, and
 * counts its entry as open for the viewer to come. In both cases the cache work and the count
 * happen under one hold of the open-entries lock, and the recent list is written after that lock
 * is released. A `ViewerHandoff` settles the race with a job that leaves meanwhile: whichever side
 * comes second sees what the first did, so the count is neither lost nor released twice.
 */
#include "core/open_report/viewer_finish.h"

#include <system_error>
#include <utility>

#include "core/open_report/viewer_branding.h"
#include "core/open_report_base/open_context.h"

namespace qen::open_report {

namespace fs = std::filesystem;

ViewerShelf viewer_shelf_of(const OpenContext& ctx) {
  return ViewerShelf{ctx.viewer_cache, ctx.open_entries, ctx.recent_store, ctx.sidecar.branding_dir};
}

void ViewerHandoff::retain(viewer_cache::OpenEntriesLock& lock, std::string entry) {
  std::lock_guard guard(mutex_);
  // Checked under the same mutex that `abandon` sets it under. If `abandon` ran first, nothing is
  // counted; if it runs later, it finds `retained_` and releases the count.
  if (abandoned_) return;
  retain_open_entry(lock, entry);
  retained_ = std::move(entry);
}

bool ViewerHandoff::abandoned() const {
  std::lock_guard guard(mutex_);
  return abandoned_;
}

void ViewerHandoff::taken() {
  std::lock_guard guard(mutex_);
  // Forgets the name without releasing the count, so a later `abandon` has nothing to give back.
  retained_.reset();
}

void ViewerHandoff::abandon() {
  std::optional<std::string> given_back;
  {
    std::lock_guard guard(mutex_);
    abandoned_ = true;
    // Emptying `retained_` makes a repeated `abandon` harmless to the count.
    given_back = std::exchange(retained_, std::nullopt);
  }
  // Outside this mutex: the open-entries lock is always taken before it.
  if (given_back && open_) viewer_cache::release_open_entry(*open_, *given_back);
}

OpenError viewer_cache_failure(const viewer_cache::ViewerCacheError& error) {
  // Tested before the kind, because a full disk reported as an `Io` error would otherwise end as
  // plain `Io`.
  if (error.is_disk_full()) {
    const auto* state = error.state_error();
    return open_error::DiskFull{state ? state->io : error.io_error()};
  }
  if (error.kind() == viewer_cache::ViewerCacheError::Kind::Io) return open_error::Io{error.io_error(), {}};
  return open_error::CacheFailed{error};
}

namespace {

void retain_for_viewer(viewer_cache::OpenEntriesLock& lock, std::string entry, ViewerHandoff* handoff) {
  if (handoff) {
    handoff->retain(lock, std::move(entry));
  } else {
    retain_open_entry(lock, std::move(entry));
  }
}

std::expected<void, state_files::StateFileError> record_opened(const ViewerShelf& shelf,
                                                               stores::RecentEntry record, json::UtcTime now,
                                                               const ViewerHandoff* handoff) {
  // The job may have left after the count was taken, so the flag is read again here. Skipping the
  // record is reported as success, as is a shelf without a recent store.
  if (handoff && handoff->abandoned()) return {};
  record.opened_at = now;
  if (!shelf.recent_store) return {};
  return stores::record_recent_report(*shelf.recent_store, std::move(record));
}

}  // namespace

std::expected<FinishedViewer, OpenError> finish_generated_viewer(const ViewerShelf& shelf,
                                                                 const fs::path& viewer_dir,
                                                                 const viewer_cache::CacheKey& key,
                                                                 viewer_cache::Completeness completeness,
                                                                 stores::RecentEntry record,
                                                                 json::UtcTime now, ViewerHandoff* handoff) {
  // A job that went before the finishing began stores nothing.
  if (handoff && handoff->abandoned()) return std::unexpected(open_error::Cancelled{});
  // Runs before the open-entries lock is taken, so other users of the table do not wait for the
  // branding's file work.
  if (auto branded = brand_viewer(shelf.branding_dir, viewer_dir); !branded) {
    return std::unexpected(io_failure(branded.error()));
  }

  FinishedViewer finished;
  {
    // Held from the store until the count is taken, so no other holder of the lock can find the
    // new entry stored but not yet counted as open.
    auto lock = viewer_cache::lock_open_entries(*shelf.open_entries);
    auto stored = viewer_cache::viewer_cache_store(*shelf.cache, key, record.title, viewer_dir, completeness,
                                                   now, lock);
    if (!stored) return std::unexpected(viewer_cache_failure(stored.error()));
    finished.entry = stored->cached_viewer.entry;
    finished.viewer_dir = std::move(stored->cached_viewer.viewer_dir);
    finished.cleanup_error = std::move(stored->cleanup_error);
    retain_for_viewer(lock, finished.entry, handoff);
  }
  // The entry is already stored and counted here, so a failed write of the recent list is kept in
  // the result and undoes neither.
  finished.recent_result = record_opened(shelf, std::move(record), now, handoff);
  return finished;
}

std::expected<FinishedViewer, OpenError> reopen_cached_viewer(const ViewerShelf& shelf,
                                                              const viewer_cache::CachedViewer& cached,
                                                              stores::RecentEntry record, json::UtcTime now,
                                                              ViewerHandoff* handoff) {
  if (handoff && handoff->abandoned()) return std::unexpected(open_error::Cancelled{});
  {
    auto lock = viewer_cache::lock_open_entries(*shelf.open_entries);
    std::error_code ec;
    // With `ec` a failed check does not throw but yields false, so a directory that cannot be
    // examined also ends as `CachedViewerGone`.
    if (!fs::is_directory(cached.viewer_dir, ec)) {
      return std::unexpected(open_error::CachedViewerGone{});
    }
    // Comes before the count, so a failed touch returns with nothing to give back.
    if (auto touched = viewer_cache::viewer_cache_touch(*shelf.cache, cached.entry, now); !touched) {
      return std::unexpected(viewer_cache_failure(touched.error()));
    }
    retain_for_viewer(lock, cached.entry, handoff);
  }
  FinishedViewer finished;
  finished.entry = cached.entry;
  finished.viewer_dir = cached.viewer_dir;
  finished.recent_result = record_opened(shelf, std::move(record), now, handoff);
  return finished;
}

}  // namespace qen::open_report
