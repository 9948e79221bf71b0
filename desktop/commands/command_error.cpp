/*
 * Sorts a command failure into a kind and derives from it a message, a short name and an
 * ErrorInfo. A failure either carries an error from one of three sources or is a simple kind. The
 * other functions switch on kind(), which has already tested the matching accessor, so they
 * dereference its result without a check of their own.
 */
#include "desktop/commands/command_error.h"

namespace qen::desktop {

// A carried error takes precedence; simple_ counts only when all three accessors give nothing.
CommandError::Kind CommandError::kind() const {
  if (store_error()) return Kind::Store;
  if (viewer_cache_error()) return Kind::ViewerCache;
  if (taxonomy_error()) return Kind::Taxonomy;
  return simple_;
}

std::string CommandError::text() const {
  switch (kind()) {
    case Kind::Store:
      return store_error()->display();
    case Kind::ViewerCache:
      return viewer_cache_error()->display();
    case Kind::Taxonomy:
      return taxonomy_error()->message();
    case Kind::NoSuchSet:
      return "the manifest in force has no such set";
    case Kind::NotAHost:
      return "not a host name";
    case Kind::Busy:
      return "a report is being opened";
  }
  // Reached only for a value outside the listed kinds.
  return "the command failed";
}

std::string_view CommandError::debug_name() const {
  switch (kind()) {
    case Kind::Store:
      return "Store";
    case Kind::ViewerCache:
      return "ViewerCache";
    case Kind::Taxonomy:
      return "Taxonomy";
    case Kind::NoSuchSet:
      return "NoSuchSet";
    case Kind::NotAHost:
      return "NotAHost";
    case Kind::Busy:
      return "Busy";
  }
  return "Unknown";
}

contracts::ErrorInfo command_error_to_error_info(const CommandError& error) {
  using contracts::ErrorCode;
  // The starting value is also the answer for each branch below that only breaks.
  ErrorCode code = ErrorCode::InternalError;
  switch (error.kind()) {
    case CommandError::Kind::Store:
      // A store error becomes DiskFull only when it is an I/O error caused by a full disk.
      if (error.store_error()->is_io() && error.store_error()->is_disk_full()) code = ErrorCode::DiskFull;
      break;
    case CommandError::Kind::ViewerCache: {
      const auto* e = error.viewer_cache_error();
      // Only the cache's own I/O counts; a failed write of an entry's metadata file stays internal.
      if (e->kind() == viewer_cache::ViewerCacheError::Kind::Io && e->is_disk_full()) code = ErrorCode::DiskFull;
      break;
    }
    case CommandError::Kind::Taxonomy:
      switch (error.taxonomy_error()->kind()) {
        case taxonomy::TaxonomyStoreError::Kind::DiskFull:
          code = ErrorCode::DiskFull;
          break;
        case taxonomy::TaxonomyStoreError::Kind::Download:
        case taxonomy::TaxonomyStoreError::Kind::InvalidZip:
          code = ErrorCode::TaxonomyDownloadFailed;
          break;
        // Stays internal: a full disk has its own kind here, so no further test is needed.
        case taxonomy::TaxonomyStoreError::Kind::Io:
          break;
      }
      break;
    case CommandError::Kind::Busy:
      code = ErrorCode::JobsRunning;
      break;
    case CommandError::Kind::NoSuchSet:
    case CommandError::Kind::NotAHost:
      break;
  }
  // Only the code is filled in; the wording from text() does not travel with it.
  return contracts::ErrorInfo{code, {}, std::nullopt};
}

}  // namespace qen::desktop
