/*
 * Supplies the argument names quoted in rejection texts and the stock answers that bodies share,
 * with the unfinished-body answer built on the same error record as other unexpected failures.
 */
#include "desktop/commands/command_types.h"

#include "contracts/records/ui_results.h"

namespace qen::desktop {

std::string_view argument_name(Injected which) {
  switch (which) {
    case Injected::Opens:
      return "opens";
    case Injected::State:
      return "state";
    case Injected::App:
      return "app";
    case Injected::Windows:
      return "windows";
    case Injected::Sending:
      return "sending";
    case Injected::Updates:
      return "updates";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

CommandOutcome empty_result() { return contracts::serialize_empty_result(); }

contracts::ErrorInfo internal_error() {
  return contracts::ErrorInfo{contracts::ErrorCode::InternalError, {}, std::nullopt};
}

CommandOutcome not_in_this_build() { return std::unexpected(internal_error()); }

}  // namespace qen::desktop
