#pragma once
// What every command body is given and answers: the injected values its row names, and its result as
// JSON text or the `ErrorInfo` it rejects with. Shared by the dispatcher and the files of the bodies.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "contracts/core/error_code.h"
#include "desktop/state/app_state.h"
#include "desktop/state/managed.h"
#include "desktop/state/os_opens.h"
#include "platform/webview/webview.h"

namespace qen::desktop {

// The values a command can be given besides its request, under these argument names.
enum class Injected : std::uint8_t {
  Opens,    // "opens": OsOpens
  State,    // "state": the shared AppState
  App,      // "app": the application handle
  Windows,  // "windows": the ViewerWindows lock
  Sending,  // "sending": the crash reports being sent
  Updates,  // "updates": the update service, when there is one
};
std::string_view argument_name(Injected which);

// The injected values of one call: those its row names are present, the others empty.
struct CommandArgs {
  std::optional<webview::App> app;
  std::shared_ptr<OsOpens> opens;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ViewerWindows> windows;
  std::shared_ptr<Sending> sending;
  std::shared_ptr<ManagedUpdates> updates;
};

// A body's answer: the result's JSON text ("{}" for a command without a result record, never null), or
// the `ErrorInfo` the call is rejected with.
using CommandOutcome = std::expected<std::string, contracts::ErrorInfo>;

// "{}".
CommandOutcome empty_result();
// The error of a failure nothing more specific describes: INTERNAL_ERROR, no params, no report id.
contracts::ErrorInfo internal_error();

// The answer of a command whose body is not part of this build yet: INTERNAL_ERROR, so that the page
// gets a command failure, never an unknown command.
CommandOutcome not_in_this_build();

}  // namespace qen::desktop
