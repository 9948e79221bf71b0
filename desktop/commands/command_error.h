#pragma once
// The error of the command bodies that work on stored state, its texts and its mapping to the UI's
// error object. A text adds nothing to the text of the error it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "contracts/core/error_code.h"
#include "core/viewer_cache/viewer_cache.h"
#include "state_files/json_state_file.h"
#include "taxonomy/taxonomy_store.h"

namespace qen::desktop {

class CommandError {
 public:
  enum class Kind : std::uint8_t { Store, ViewerCache, Taxonomy, NoSuchSet, NotAHost, Busy };

  static CommandError store(state_files::StateFileError e) { return CommandError(std::move(e)); }
  static CommandError viewer_cache(viewer_cache::ViewerCacheError e) { return CommandError(std::move(e)); }
  static CommandError taxonomy(taxonomy::TaxonomyStoreError e) { return CommandError(std::move(e)); }
  static CommandError no_such_set() { return CommandError(Kind::NoSuchSet); }
  static CommandError not_a_host() { return CommandError(Kind::NotAHost); }
  static CommandError busy() { return CommandError(Kind::Busy); }

  Kind kind() const;
  const state_files::StateFileError* store_error() const { return std::get_if<state_files::StateFileError>(&cause_); }
  const viewer_cache::ViewerCacheError* viewer_cache_error() const {
    return std::get_if<viewer_cache::ViewerCacheError>(&cause_);
  }
  const taxonomy::TaxonomyStoreError* taxonomy_error() const {
    return std::get_if<taxonomy::TaxonomyStoreError>(&cause_);
  }

  // The carried error's own text, or "the manifest in force has no such set", "not a host name",
  // "a report is being opened".
  std::string text() const;
  std::string_view debug_name() const;

 private:
  using Cause = std::variant<std::monostate, state_files::StateFileError, viewer_cache::ViewerCacheError,
                             taxonomy::TaxonomyStoreError>;
  explicit CommandError(Kind k) : simple_(k) {}
  template <class E>
  explicit CommandError(E e) : cause_(std::move(e)) {}
  Cause cause_;
  Kind simple_ = Kind::Busy;
};

// DISK_FULL for a store I/O error or the viewer cache's I/O error of the kinds storage-full and
// quota-exceeded, and for the taxonomy store's DiskFull; TAXONOMY_DOWNLOAD_FAILED for its Download and
// InvalidZip; JOBS_RUNNING for Busy; INTERNAL_ERROR for everything else. No params, no report id.
contracts::ErrorInfo command_error_to_error_info(const CommandError& error);

}  // namespace qen::desktop
