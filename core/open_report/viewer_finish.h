#pragma once
// The last step of an open-report job: a freshly generated viewer is branded, stored in the viewer cache,
// its entry counted as open and the report recorded in "recent.json"; or a viewer the cache already held is
// checked, marked as reopened, counted as open and recorded. The entry's open count taken here belongs to
// the viewer that the desktop registers for the job's outcome; the viewer registry gives it back when that
// viewer closes.
//
// Both operations are synchronous file work: the job runs them on the blocking pool. A job that goes away
// while one runs hands the count back through a `ViewerHandoff` (see README.md beside this file).

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "contracts/json/rfc3339.h"
#include "core/open_report_base/open_error.h"
#include "core/viewer_cache/entry.h"
#include "core/viewer_cache/open_entries.h"
#include "core/viewer_cache/viewer_cache.h"
#include "state_files/json_state_file.h"
#include "stores/recent_list.h"

namespace qen::open_report {

struct OpenContext;

// What finishing and reopening work on: the shared viewer cache, its open-entries table, the recent list
// and the product's branding directory ("viewer-branding" in the resources).
struct ViewerShelf {
  const viewer_cache::ViewerCache* cache = nullptr;
  viewer_cache::OpenEntries* open_entries = nullptr;
  const state_files::JsonStateFile* recent_store = nullptr;
  std::filesystem::path branding_dir;
};

// The context's shelf (the branding directory is the sidecar launch description's).
ViewerShelf viewer_shelf_of(const OpenContext& ctx);

// A viewer the job can hand to the desktop.
struct FinishedViewer {
  // Recording the report in "recent.json": a failure does not fail the job.
  std::expected<void, state_files::StateFileError> recent_result;
  // What ended the cache's clean-up after a successful store; always absent after a reopen.
  std::optional<viewer_cache::ViewerCacheError> cleanup_error;
  std::string entry;                 // the cache entry name
  std::filesystem::path viewer_dir;  // "<viewer cache>/<entry>/viewer"
};

// Between a finishing or reopening on the blocking pool and the job waiting for it. The open count of the
// entry is taken through it; when the job went away before it took the result (it was cancelled or
// dropped), nobody will register a viewer for the entry, so the count is given back and the report is not
// recorded in the recent list.
class ViewerHandoff {
 public:
  explicit ViewerHandoff(viewer_cache::OpenEntries* open) : open_(open) {}

  // The pool's side, under the open-entries lock: counts the entry as open for the job's viewer, unless
  // the job has gone.
  void retain(viewer_cache::OpenEntriesLock& lock, std::string entry);
  bool abandoned() const;

  // The job's side: it took the result, the count now belongs to its viewer.
  void taken();
  // The job's side: it went without the result; a count already taken is given back.
  void abandon();

 private:
  viewer_cache::OpenEntries* open_;
  mutable std::mutex mutex_;  // taken after the open-entries lock, never before it
  bool abandoned_ = false;
  std::optional<std::string> retained_;
};

// The job's error for a failure of the viewer cache: storage full (in the cache's own work or in writing
// an "entry.json") is `DiskFull`, another I/O failure `Io`, a failed "entry.json" write `CacheFailed`.
OpenError viewer_cache_failure(const viewer_cache::ViewerCacheError& error);

// Brands the viewer in `viewer_dir` (`brand_viewer`), stores it under `key` with the record's full title,
// `completeness` and `now` (the directory is moved into the cache), counts the new entry as open, then
// records `record` with `opened_at` = `now` in the recent list. Nothing is stored when the branding fails,
// and nothing is counted when the store fails. Without `handoff` the count is taken directly.
std::expected<FinishedViewer, OpenError> finish_generated_viewer(
    const ViewerShelf& shelf, const std::filesystem::path& viewer_dir, const viewer_cache::CacheKey& key,
    viewer_cache::Completeness completeness, stores::RecentEntry record, json::UtcTime now,
    ViewerHandoff* handoff = nullptr);

// Checks under the open-entries lock that the cached viewer's directory still exists (`CachedViewerGone`
// when not: the job generates the viewer again), sets the entry's `last_opened` to `now`, counts it as
// open, then records `record` with `opened_at` = `now` in the recent list.
std::expected<FinishedViewer, OpenError> reopen_cached_viewer(const ViewerShelf& shelf,
                                                              const viewer_cache::CachedViewer& cached,
                                                              stores::RecentEntry record, json::UtcTime now,
                                                              ViewerHandoff* handoff = nullptr);

}  // namespace qen::open_report
