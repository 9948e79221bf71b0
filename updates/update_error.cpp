/*
 * Puts update errors into words and sorts them into coarser classes. A failure of the updater
 * layer becomes an UpdateError in map_updater_error, and failure_class narrows that to the
 * UpdateFailure a check or download reports. The write functions put finished lines on standard
 * error.
 */
#include "updates/update_error.h"

#include <cstdio>

namespace qen::updates {

std::string UpdateError::text() const {
  // There is no default label, so compilers that warn about unhandled enumerators point here when
  // a kind is added. The return after the switch covers values outside the enumeration.
  switch (kind_) {
    case Kind::FeedUnreachable:
      return "the update feed could not be reached";
    case Kind::DownloadFailed:
      return "the update could not be downloaded";
    case Kind::SignatureInvalid:
      return "the update's signature is not valid";
    case Kind::InstallFailed:
      return "the update could not be installed";
    case Kind::PendingStore:
      return "the pending update could not be read or written";
    case Kind::PendingSignature:
      return std::string("the pending update's signature is not valid (removed: ") + (removed_ ? "true" : "false") +
             ")";
  }
  return "unknown update error";
}

std::string UpdateError::debug() const {
  switch (kind_) {
    case Kind::FeedUnreachable:
      return "FeedUnreachable";
    case Kind::DownloadFailed:
      return "DownloadFailed";
    case Kind::SignatureInvalid:
      return "SignatureInvalid";
    case Kind::InstallFailed:
      return "InstallFailed";
    case Kind::PendingStore:
      // Lost blocking work, for example, reads "PendingStore(the pending update task stopped)".
      return "PendingStore(" + (io_ ? io_->message() : std::string()) + ")";
    case Kind::PendingSignature:
      return std::string("PendingSignature { removed: ") + (removed_ ? "true" : "false") + " }";
  }
  return "Unknown";
}

// Information is lost here: callers that must tell an install or store error from a failed
// download have to look at kind() instead.
UpdateFailure failure_class(const UpdateError& error) {
  switch (error.kind()) {
    case UpdateError::Kind::FeedUnreachable:
      return UpdateFailure::FeedUnreachable;
    case UpdateError::Kind::SignatureInvalid:
      return UpdateFailure::SignatureInvalid;
    case UpdateError::Kind::DownloadFailed:
    case UpdateError::Kind::InstallFailed:
    case UpdateError::Kind::PendingStore:
    case UpdateError::Kind::PendingSignature:
      break;
  }
  return UpdateFailure::DownloadFailed;
}

std::string_view to_string(UpdaterStep step) {
  switch (step) {
    case UpdaterStep::Configure:
      return "Configure";
    case UpdaterStep::Check:
      return "Check";
    case UpdaterStep::Download:
      return "Download";
    case UpdaterStep::Install:
      return "Install";
  }
  return "Unknown";
}

UpdateError map_updater_error(UpdaterStep step, const UpdaterError& error) {
  // Tested before the step, so a signature error that arises during Install becomes
  // SignatureInvalid and not InstallFailed.
  if (error.signature_class) return UpdateError::signature_invalid();
  switch (step) {
    case UpdaterStep::Configure:
    case UpdaterStep::Check:
      return UpdateError::feed_unreachable();
    case UpdaterStep::Download:
      return UpdateError::download_failed();
    case UpdaterStep::Install:
      break;
  }
  return UpdateError::install_failed();
}

void write_diagnostic(std::string_view line) {
  // Text and line feed are joined first so that one fwrite carries both; with two calls, output
  // from another thread could land between them.
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void write_updater_diagnostic(UpdaterStep step, const UpdaterError& error) {
  // A Download error with the text "timed out" is written as "updater Download: timed out".
  write_diagnostic("updater " + std::string(to_string(step)) + ": " + error.text);
}

}  // namespace qen::updates
