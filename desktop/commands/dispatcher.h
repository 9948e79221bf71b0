#pragma once
// The command dispatcher: the 35 application commands by exact name, each with its mode, the values it
// is given besides its request, its request record and its body.
//
// For one admitted call (the layer's permission check has passed): the name is compared byte for byte
// with the table; a name that is not there is not a command. A synchronous command then extracts its
// arguments on the event-loop thread, "request" first (decoded strictly into its record) and then the
// injected values in the row's order, runs its body and answers before the dispatcher returns. An
// asynchronous command starts one task on the runtime that extracts, runs and answers; a blocking one
// runs its body on the blocking pool from that task. The first extraction that fails rejects the call
// with a plain text and the body does not run; a body's failure rejects it with its `ErrorInfo`.
//
//   register_commands(builder, runtime);   // in `run`: one layer command per table row
//
// The bodies live one file per concern (jobs.h, stores.h, storage.h, messages.h, windows.h, net_log.h,
// crash_reports.h, updates.h).

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/json/value.h"
#include "desktop/commands/command_types.h"
#include "platform/runtime/task.h"
#include "platform/webview/webview.h"

namespace qen::runtime {
class Runtime;
}

namespace qen::desktop {

enum class CommandMode : std::uint8_t { Sync, Async, Blocking };

// Where the injected values come from: the application's managed values in the program, a test's own
// otherwise. A value that is not (yet) managed is null.
class ManagedValues {
 public:
  virtual ~ManagedValues() = default;
  virtual std::optional<webview::App> app() const = 0;
  virtual std::shared_ptr<OsOpens> opens() const = 0;
  virtual std::shared_ptr<AppState> state() const = 0;
  virtual std::shared_ptr<ViewerWindows> windows() const = 0;
  virtual std::shared_ptr<Sending> sending() const = 0;
  virtual std::shared_ptr<ManagedUpdates> updates() const = 0;
};

// The managed values of a running application.
std::shared_ptr<const ManagedValues> managed_values_of(const webview::App& app);

// One row of the table, its record type erased.
struct CommandRow {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  std::vector<Injected> injected;
  // Decodes the value of "request" into the row's record, or gives the decoder's text.
  std::function<std::expected<std::shared_ptr<const void>, std::string>(const json::Value&)> decode;
  // Sync and Blocking rows: the body over a decoded record.
  std::function<CommandOutcome(const CommandArgs&, const void*)> run;
  // Async rows.
  std::function<runtime::Task<CommandOutcome>(CommandArgs, std::shared_ptr<const void>)> run_async;
};

// The table's rows for the three kinds of body.
template <class Request>
CommandRow sync_row(std::string_view name, std::vector<Injected> injected,
                    CommandOutcome (*body)(const CommandArgs&, const Request&));
template <class Request>
CommandRow blocking_row(std::string_view name, std::vector<Injected> injected,
                        CommandOutcome (*body)(const CommandArgs&, const Request&));
template <class Request>
CommandRow async_row(std::string_view name, std::vector<Injected> injected,
                     runtime::Task<CommandOutcome> (*body)(CommandArgs, Request));

// The 35 rows, in the order of the command table.
std::span<const CommandRow> command_table();

// How a call is answered: exactly once, with the result's JSON, an `ErrorInfo`'s JSON, or a plain text.
struct CallAnswer {
  enum class Kind : std::uint8_t { Resolve, Reject, RejectText };
  Kind kind;
  std::string text;
  bool operator==(const CallAnswer&) const = default;
};
using AnswerSink = std::function<void(CallAnswer)>;

// Dispatches one call over `table`: false when `name` is no row's name (nothing is answered then).
bool dispatch(std::span<const CommandRow> table, std::string_view name, std::string_view args_json,
              std::shared_ptr<const ManagedValues> managed, runtime::Runtime& runtime, AnswerSink answer);

// The framework's entry for one admitted call of the program's table: false when the name is not a
// command (the reply is left to the caller then); otherwise the reply is taken and answered.
bool invoke_handler(webview::App& app, webview::Invocation call, webview::Reply& reply, runtime::Runtime& runtime);

// Registers every row of the table as a command of the layer (the layer answers other names itself).
void register_commands(webview::Builder& builder, runtime::Runtime& runtime);

// The rejection of a call whose injected value is not managed: "command <name> needs the managed value
// `<argument>`, which is not managed".
std::string unmanaged_text(std::string_view command, Injected which);

}  // namespace qen::desktop
