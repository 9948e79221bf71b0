/*
 * Turns a command name and its JSON arguments into an answer through a table of type-erased rows.
 * The row makers pair each body with a decoder for the same record, which is what makes the later
 * casts from void valid. A call goes from invoke_handler, which wraps the reply in a sink, to
 * dispatch, which finds the row, then to extract, the body and answer_of. Synchronous rows run all
 * of this inside dispatch; the others run it in a spawned task that keeps a pointer to its row, so
 * a table must outlive the tasks started from it.
 */
#include "desktop/commands/dispatcher.h"

#include <algorithm>

#include "contracts/records/ui_requests.h"
#include "contracts/json/reader.h"
#include "desktop/commands/crash_reports.h"
#include "desktop/commands/jobs.h"
#include "desktop/commands/messages.h"
#include "desktop/commands/net_log.h"
#include "desktop/commands/storage.h"
#include "desktop/commands/stores.h"
#include "desktop/commands/updates.h"
#include "desktop/commands/windows.h"
#include "platform/runtime/runtime.h"

namespace qen::desktop {

namespace {

// Erases the record type behind a shared pointer to const void. The pointer still destroys the
// record as a Request, because make_shared fixed the deleter before the conversion.
template <class Request>
std::function<std::expected<std::shared_ptr<const void>, std::string>(const json::Value&)> decoder() {
  return [](const json::Value& v) -> std::expected<std::shared_ptr<const void>, std::string> {
    auto decoded = contracts::decode_request<Request>(v);
    // Only the decoder's text is passed on; extract adds the command name to it.
    if (!decoded) return std::unexpected(std::move(decoded.error().text));
    return std::shared_ptr<const void>(std::make_shared<const Request>(std::move(*decoded)));
  };
}

// Looks each value up when asked rather than at construction, so a value that becomes managed
// between the spawn of a task and its extraction is still found.
class AppManagedValues : public ManagedValues {
 public:
  explicit AppManagedValues(webview::App app) : app_(std::move(app)) {}
  // Has a value in every case, so the App argument cannot fail extraction here; a test's own
  // ManagedValues may return an empty one.
  std::optional<webview::App> app() const override { return app_; }
  std::shared_ptr<OsOpens> opens() const override { return app_.state<OsOpens>(); }
  std::shared_ptr<AppState> state() const override { return app_.state<AppState>(); }
  std::shared_ptr<ViewerWindows> windows() const override { return app_.state<ViewerWindows>(); }
  std::shared_ptr<Sending> sending() const override { return app_.state<Sending>(); }
  std::shared_ptr<ManagedUpdates> updates() const override { return app_.state<ManagedUpdates>(); }

 private:
  // Held by value because a spawned task can outlive the App reference the handler was called
  // with.
  webview::App app_;
};

// The request record, then the injected values in the row's order; the first that fails is the call's
// rejection text.
struct Extracted {
  // The record's real type is known only to the row that decoded it, so it may be handed only to
  // that row's run or run_async.
  std::shared_ptr<const void> request;
  CommandArgs args;
};

// Stops at the first failure, so a caller sees one reason even when several apply, and no body
// runs on partly filled arguments.
std::expected<Extracted, std::string> extract(const CommandRow& row, std::string_view args_json,
                                              const ManagedValues& managed) {
  Extracted out;
  auto parsed = json::parse(args_json);
  const json::Value* request = parsed && parsed->is_object() ? parsed->find("request") : nullptr;
  // Malformed JSON, a value that is not an object and an object without "request" all end in this
  // one text. Commands that take no data need the key too: "{}" sent to list_recent is rejected
  // here.
  if (!request) return std::unexpected(contracts::missing_request_text(row.name));
  auto decoded = row.decode(*request);
  if (!decoded) return std::unexpected(contracts::invalid_args_text(row.name, decoded.error()));
  out.request = std::move(*decoded);
  // Row order decides which missing value is reported: open_report lists state before app, so with
  // both absent the text names `state`.
  for (const Injected which : row.injected) {
    // Starts false so that a value matching no case counts as missing and is rejected.
    bool present = false;
    switch (which) {
      case Injected::Opens:
        present = (out.args.opens = managed.opens()) != nullptr;
        break;
      case Injected::State:
        present = (out.args.state = managed.state()) != nullptr;
        break;
      case Injected::App:
        present = (out.args.app = managed.app()).has_value();
        break;
      case Injected::Windows:
        present = (out.args.windows = managed.windows()) != nullptr;
        break;
      case Injected::Sending:
        present = (out.args.sending = managed.sending()) != nullptr;
        break;
      case Injected::Updates:
        // Null when no update service is managed; get_update_status and install_update are then
        // rejected by text before their bodies run.
        present = (out.args.updates = managed.updates()) != nullptr;
        break;
    }
    if (!present) return std::unexpected(unmanaged_text(row.name, which));
  }
  return out;
}

// Covers only calls whose body was reached, so it yields Resolve or Reject; RejectText comes from
// failed extraction. For example, cancel_job's INTERNAL_ERROR becomes a Reject carrying that error
// as JSON.
CallAnswer answer_of(CommandOutcome outcome) {
  if (outcome) return CallAnswer{CallAnswer::Kind::Resolve, std::move(*outcome)};
  return CallAnswer{CallAnswer::Kind::Reject, contracts::serialize_error_info(outcome.error())};
}

// The task of an asynchronous or blocking command: it owns the call from extraction to answer.
runtime::Task<void> run_command_task(const CommandRow* row, std::string args_json,
                                     std::shared_ptr<const ManagedValues> managed, AnswerSink answer) {
  // Extraction happens inside the task, on the coroutine's own copies of the JSON text and the
  // managed values, since dispatch has usually returned by then.
  auto extracted = extract(*row, args_json, *managed);
  if (!extracted) {
    answer(CallAnswer{CallAnswer::Kind::RejectText, std::move(extracted.error())});
    co_return;
  }
  // A starting value only, needed because both branches assign the outcome; each replaces it or
  // leaves by exception.
  CommandOutcome outcome = std::unexpected(internal_error());
  if (row->mode == CommandMode::Blocking) {
    // The closure owns the arguments and the record, so both stay alive on the pool thread while
    // the body uses references to them.
    auto work = [run = row->run, args = std::move(extracted->args), request = std::move(extracted->request)] {
      return run(args, request.get());
    };
    try {
      outcome = co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception&) {
      // The blocking task ended without a result: the command failed unexpectedly.
      outcome = std::unexpected(internal_error());
    }
  } else {
    // The arguments and the record are given up here; the body's task works on what run_async
    // passed to it.
    auto body = row->run_async(std::move(extracted->args), std::move(extracted->request));
    outcome = co_await std::move(body);
  }
  answer(answer_of(std::move(outcome)));
}

}  // namespace

// Fills run and leaves run_async empty. The mode tells callers which of the two is set, and
// calling the empty one would throw std::bad_function_call.
template <class Request>
CommandRow sync_row(std::string_view name, std::vector<Injected> injected,
                    CommandOutcome (*body)(const CommandArgs&, const Request&)) {
  CommandRow row;
  row.name = name;
  row.mode = CommandMode::Sync;
  row.injected = std::move(injected);
  row.decode = decoder<Request>();
  row.run = [body](const CommandArgs& args, const void* request) {
    // The cast is unchecked. It holds because decode, set just above, produces the same Request
    // type.
    return body(args, *static_cast<const Request*>(request));
  };
  return row;
}

// A blocking body has the same signature as a synchronous one, so the row differs only in its
// mode, which sends the call through run_command_task to the pool.
template <class Request>
CommandRow blocking_row(std::string_view name, std::vector<Injected> injected,
                        CommandOutcome (*body)(const CommandArgs&, const Request&)) {
  CommandRow row = sync_row<Request>(name, std::move(injected), body);
  row.mode = CommandMode::Blocking;
  return row;
}

// The body takes its arguments by value, unlike the other two kinds, because a coroutine can
// suspend after the caller's objects are gone.
template <class Request>
CommandRow async_row(std::string_view name, std::vector<Injected> injected,
                     runtime::Task<CommandOutcome> (*body)(CommandArgs, Request)) {
  CommandRow row;
  row.name = name;
  row.mode = CommandMode::Async;
  row.injected = std::move(injected);
  row.decode = decoder<Request>();
  row.run_async = [body](CommandArgs args, std::shared_ptr<const void> request) {
    // Copies the record into the body's parameter. The shared pointer ends with this lambda, so a
    // reference into it would dangle once the coroutine suspends.
    return body(std::move(args), *static_cast<const Request*>(request.get()));
  };
  return row;
}


// The row makers for every request record (the table above uses some; tests make rows of their own).
#define QEN_COMMAND_ROWS(R)                                                                              \
  template CommandRow sync_row<contracts::R>(std::string_view, std::vector<Injected>,                     \
                                             CommandOutcome (*)(const CommandArgs&, const contracts::R&)); \
  template CommandRow blocking_row<contracts::R>(std::string_view, std::vector<Injected>,                 \
                                                 CommandOutcome (*)(const CommandArgs&, const contracts::R&)); \
  template CommandRow async_row<contracts::R>(std::string_view, std::vector<Injected>,                    \
                                              runtime::Task<CommandOutcome> (*)(CommandArgs, contracts::R));
// The row makers are defined in a source file, so other translation units can link only the
// instantiations listed here. A new request record needs its own line before a test elsewhere can
// build a row with it.
QEN_COMMAND_ROWS(Empty)
QEN_COMMAND_ROWS(AnswerConsentRequest)
QEN_COMMAND_ROWS(CancelJobRequest)
QEN_COMMAND_ROWS(ChooseReportRequest)
QEN_COMMAND_ROWS(CloseViewerRequest)
QEN_COMMAND_ROWS(DeleteTaxonomySetRequest)
QEN_COMMAND_ROWS(DiscardCrashReportRequest)
QEN_COMMAND_ROWS(DismissMessageRequest)
QEN_COMMAND_ROWS(MoveFocusRequest)
QEN_COMMAND_ROWS(OpenMessageLinkRequest)
QEN_COMMAND_ROWS(OpenReportRequest)
QEN_COMMAND_ROWS(OpenSourceLinkRequest)
QEN_COMMAND_ROWS(OpenViewerWindowRequest)
QEN_COMMAND_ROWS(PreviewCrashReportRequest)
QEN_COMMAND_ROWS(RecordUiErrorRequest)
QEN_COMMAND_ROWS(RemoveRecentRequest)
QEN_COMMAND_ROWS(RevokeAllowedHostRequest)
QEN_COMMAND_ROWS(SendCrashReportRequest)
QEN_COMMAND_ROWS(SetSettingsRequest)
QEN_COMMAND_ROWS(ShowViewersRequest)
#undef QEN_COMMAND_ROWS

std::span<const CommandRow> command_table() {
  // Built once, on the first call, and never changed or destroyed before program exit, which keeps
  // row pointers in running tasks valid. A body may dereference only the values its row lists:
  // ui_ready uses *args.opens and *args.app unchecked, relying on extract having rejected the call
  // if either was absent.
  static const std::vector<CommandRow> table = {
      sync_row<contracts::Empty>("ui_ready", {Injected::Opens, Injected::State, Injected::App}, &commands::ui_ready),
      sync_row<contracts::OpenReportRequest>("open_report", {Injected::State, Injected::App}, &commands::open_report),
      sync_row<contracts::CancelJobRequest>("cancel_job", {Injected::State}, &commands::cancel_job),
      sync_row<contracts::ChooseReportRequest>("choose_report", {Injected::State}, &commands::choose_report),
      sync_row<contracts::AnswerConsentRequest>("answer_consent", {Injected::State}, &commands::answer_consent),
      sync_row<contracts::Empty>("list_net_log", {Injected::State}, &commands::list_net_log),
      sync_row<contracts::MoveFocusRequest>("move_focus", {Injected::App}, &commands::move_focus),
      sync_row<contracts::OpenSourceLinkRequest>("open_source_link", {Injected::State, Injected::App}, &commands::open_source_link),
      sync_row<contracts::OpenMessageLinkRequest>("open_message_link", {Injected::State}, &commands::open_message_link),
      sync_row<contracts::Empty>("open_download_page", {Injected::State}, &commands::open_download_page),
      async_row<contracts::ShowViewersRequest>("show_viewers", {Injected::Windows, Injected::State, Injected::App}, &commands::show_viewers),
      async_row<contracts::OpenViewerWindowRequest>("open_viewer_window", {Injected::Windows, Injected::State, Injected::App}, &commands::open_viewer_window),
      async_row<contracts::CloseViewerRequest>("close_viewer", {Injected::Windows, Injected::State, Injected::App}, &commands::close_viewer),
      async_row<contracts::Empty>("pick_report_file", {Injected::App}, &commands::pick_report_file),
      async_row<contracts::Empty>("export_net_log", {Injected::State, Injected::App}, &commands::export_net_log),
      blocking_row<contracts::Empty>("get_settings", {Injected::State}, &commands::get_settings),
      blocking_row<contracts::SetSettingsRequest>("set_settings", {Injected::State, Injected::App}, &commands::set_settings),
      blocking_row<contracts::Empty>("list_recent", {Injected::State}, &commands::list_recent),
      blocking_row<contracts::RemoveRecentRequest>("remove_recent", {Injected::State}, &commands::remove_recent),
      blocking_row<contracts::Empty>("list_allowed_hosts", {Injected::State}, &commands::list_allowed_hosts),
      blocking_row<contracts::RevokeAllowedHostRequest>("revoke_allowed_host", {Injected::State}, &commands::revoke_allowed_host),
      blocking_row<contracts::Empty>("get_storage_usage", {Injected::State}, &commands::get_storage_usage),
      blocking_row<contracts::Empty>("clear_cache", {Injected::State}, &commands::clear_cache),
      blocking_row<contracts::Empty>("clear_fetched_taxonomies", {Injected::State}, &commands::clear_fetched_taxonomies),
      blocking_row<contracts::DeleteTaxonomySetRequest>("delete_taxonomy_set", {Injected::State}, &commands::delete_taxonomy_set),
      blocking_row<contracts::Empty>("list_messages", {Injected::State, Injected::App}, &commands::list_messages),
      blocking_row<contracts::DismissMessageRequest>("dismiss_message", {Injected::State}, &commands::dismiss_message),
      blocking_row<contracts::Empty>("list_licenses", {Injected::State}, &commands::list_licenses),
      blocking_row<contracts::RecordUiErrorRequest>("record_ui_error", {Injected::State}, &commands::record_ui_error),
      blocking_row<contracts::Empty>("list_crash_reports", {Injected::State}, &commands::list_crash_reports),
      blocking_row<contracts::PreviewCrashReportRequest>("preview_crash_report", {Injected::State}, &commands::preview_crash_report),
      blocking_row<contracts::DiscardCrashReportRequest>("discard_crash_report", {Injected::State, Injected::Sending}, &commands::discard_crash_report),
      async_row<contracts::SendCrashReportRequest>("send_crash_report", {Injected::State, Injected::Sending}, &commands::send_crash_report),
      async_row<contracts::Empty>("get_update_status", {Injected::State, Injected::Updates}, &commands::get_update_status),
      async_row<contracts::Empty>("install_update", {Injected::State, Injected::App, Injected::Updates}, &commands::install_update),
  };
  return table;
}

// Shared ownership lets a spawned task keep the values after the handler has returned.
std::shared_ptr<const ManagedValues> managed_values_of(const webview::App& app) {
  return std::make_shared<AppManagedValues>(app);
}

// For clear_cache without a managed state this gives "command clear_cache needs the managed value
// `state`, which is not managed".
std::string unmanaged_text(std::string_view command, Injected which) {
  return "command " + std::string(command) + " needs the managed value `" + std::string(argument_name(which)) +
         "`, which is not managed";
}

// True means the call was taken: a synchronous one is already answered on return, while any other
// is answered later by its task.
bool dispatch(std::span<const CommandRow> table, std::string_view name, std::string_view args_json,
              std::shared_ptr<const ManagedValues> managed, runtime::Runtime& runtime, AnswerSink answer) {
  const CommandRow* row = nullptr;
  // The search runs to the end, so if a table held a name twice, the last row would win.
  for (const auto& r : table)
    if (r.name == name) row = &r;
  if (!row) return false;
  if (row->mode != CommandMode::Sync) {
    // The JSON text is copied because the view may not outlive this call; the row is passed as a
    // pointer, so `table` must still exist when the task runs.
    runtime.spawn(run_command_task(row, std::string(args_json), std::move(managed), std::move(answer)));
    return true;
  }
  auto extracted = extract(*row, args_json, *managed);
  if (!extracted) {
    answer(CallAnswer{CallAnswer::Kind::RejectText, std::move(extracted.error())});
    return true;
  }
  // Runs the body on the calling thread, so the caller waits until the body is finished.
  answer(answer_of(row->run(extracted->args, extracted->request.get())));
  return true;
}

bool invoke_handler(webview::App& app, webview::Invocation call, webview::Reply& reply, runtime::Runtime& runtime) {
  const auto table = command_table();
  // Checked before the reply is moved, because on false the caller still has to answer with it.
  if (std::none_of(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == call.command; }))
    return false;
  // std::function requires a copyable callable, and the shared pointer gives the sink that whether
  // or not Reply can be copied. It also keeps the reply alive until the task has answered.
  auto shared_reply = std::make_shared<webview::Reply>(std::move(reply));
  AnswerSink sink = [shared_reply](CallAnswer a) {
    switch (a.kind) {
      case CallAnswer::Kind::Resolve:
        shared_reply->resolve(std::move(a.text));
        break;
      case CallAnswer::Kind::Reject:
        shared_reply->reject(std::move(a.text));
        break;
      case CallAnswer::Kind::RejectText:
        shared_reply->reject_text(a.text);
        break;
    }
  };
  // Uses the same table as the check above, so the name is found and the moved reply gets its
  // answer.
  return dispatch(table, call.command, call.args_json, managed_values_of(app), runtime, std::move(sink));
}

void register_commands(webview::Builder& builder, runtime::Runtime& runtime) {
  for (const auto& row : command_table()) {
    // The handler keeps a reference to the runtime, which must therefore outlive the handlers
    // registered with the builder.
    builder.command(std::string(row.name),
                    [&runtime](webview::App& app, webview::Invocation call, webview::Reply reply) {
                      // Copied first because the call is moved into invoke_handler, and the
                      // refusal below still needs the name.
                      const std::string name = call.command;
                      if (!invoke_handler(app, std::move(call), reply, runtime))
                        reply.reject_text(webview::unknown_command_refusal(name));
                    });
  }
}

}  // namespace qen::desktop
