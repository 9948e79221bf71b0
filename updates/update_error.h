#pragma once
// The errors of the update operations: `UpdateError` (what the check, download, install and the
// pending-update store fail with), the updater steps in which the updater layer can fail, and the one rule
// that turns an updater-layer failure into an `UpdateError` kind and that into an `UpdateFailure` class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "updates/update_state.h"

namespace qen::updates {

class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    FeedUnreachable,   // "the update feed could not be reached"
    DownloadFailed,    // "the update could not be downloaded"
    SignatureInvalid,  // "the update's signature is not valid"
    InstallFailed,     // "the update could not be installed"
    PendingStore,      // "the pending update could not be read or written" (carries the I/O error)
    PendingSignature,  // "the pending update's signature is not valid (removed: true|false)"
  };

  static UpdateError feed_unreachable() { return UpdateError(Kind::FeedUnreachable); }
  static UpdateError download_failed() { return UpdateError(Kind::DownloadFailed); }
  static UpdateError signature_invalid() { return UpdateError(Kind::SignatureInvalid); }
  static UpdateError install_failed() { return UpdateError(Kind::InstallFailed); }
  static UpdateError pending_store(std::error_code io) {
    UpdateError e(Kind::PendingStore);
    e.io_ = io;
    return e;
  }
  static UpdateError pending_signature(bool removed) {
    UpdateError e(Kind::PendingSignature);
    e.removed_ = removed;
    return e;
  }

  Kind kind() const { return kind_; }
  // The I/O error behind `PendingStore`; not part of the text.
  std::optional<std::error_code> io_error() const { return io_; }
  // For `PendingSignature`: whether the staged files were removed.
  bool removed() const { return removed_; }

  std::string text() const;
  // "FeedUnreachable", "PendingStore(<io error>)", "PendingSignature { removed: true }", ...
  std::string debug() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  explicit UpdateError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<std::error_code> io_;
  bool removed_ = false;
};

// The failure class that the check and the download report: FeedUnreachable, DownloadFailed and
// SignatureInvalid keep their class, InstallFailed counts as DownloadFailed. The two store kinds never
// reach a check or download result; they map to DownloadFailed.
UpdateFailure failure_class(const UpdateError& error);

// The step of the updater layer in which one of its errors arose.
enum class UpdaterStep : std::uint8_t { Configure, Check, Download, Install };
// "Configure", "Check", "Download", "Install".
std::string_view to_string(UpdaterStep step);

// An error of the updater layer: its text (written after "updater <step>: ") and whether it is of the
// signature class (a signature text that is not Base64 or not UTF-8, a signature that does not verify,
// one that names another version or none).
struct UpdaterError {
  std::string text;
  bool signature_class = false;
};

// The kind an updater-layer error of `step` becomes: SignatureInvalid for the signature class, otherwise
// FeedUnreachable (Configure, Check), DownloadFailed (Download) or InstallFailed (Install).
UpdateError map_updater_error(UpdaterStep step, const UpdaterError& error);

// Writes one diagnostic line (the text and a line feed) to standard error in one write.
void write_diagnostic(std::string_view line);

// Writes "updater <step>: <text>".
void write_updater_diagnostic(UpdaterStep step, const UpdaterError& error);

}  // namespace qen::updates
