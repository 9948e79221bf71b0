/*
 * Turns the JSON argument of a UI command into a typed request. The command name is looked up in a
 * constant table, whose row points at decode_as for one record; that calls decode_request, which
 * picks the record's read_json overload, and the outcome travels back as a UiRequest or an error
 * text. A reader with keys hands them to a RecordReader and returns the record only after finish
 * has succeeded. The other functions convert enumerations and word the rejection texts.
 */
#include "contracts/records/ui_requests.h"

#include <array>
#include <type_traits>
#include <utility>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "contracts/records/spellings.h"

namespace qen::contracts {

// These overloads use the lists that the JSON readers use, so printed and parsed names agree:
// MenuCommand::FocusReport has value 5 and gives the sixth string, "focusReport".
std::string_view to_string(AnswerConsentRequestDecision d) { return json::spelling(d); }
std::string_view to_string(MoveFocusRequestTarget t) { return json::spelling(t); }
std::string_view to_string(Theme t) { return json::spelling(t); }
std::string_view to_string(Language l) { return json::spelling(l); }
std::string_view to_string(MenuCommand c) { return json::spelling(c); }

namespace {

template <class E>
std::expected<E, Error> parse_spelling(std::string_view text) {
  // An empty result means that no string in the list of E matches, and becomes the one
  // invalid_value error: "dark" gives Theme::Dark, while "Dark" falls through to the error.
  if (auto e = json::from_spelling<E>(text)) return *e;
  return std::unexpected(Error::invalid_value());
}

}  // namespace

std::expected<MenuCommand, Error> parse_menu_command(std::string_view text) {
  return parse_spelling<MenuCommand>(text);
}
std::expected<Theme, Error> parse_theme(std::string_view text) { return parse_spelling<Theme>(text); }
std::expected<Language, Error> parse_language(std::string_view text) {
  return parse_spelling<Language>(text);
}

// ---- Record readers (found by argument-dependent lookup) ------------------------------------------------

namespace {

constexpr const json::RecordRules& rules = json::ipc_rules;

using Result = std::expected<void, json::ReadError>;

}  // namespace

// Runs a reader chain and leaves the calling function with the ReadError if it fails, so the lines
// after it can rely on each required key having been read. The whole chain is the macro argument,
// which keeps the temporary RecordReader alive until finish returns. The calling function must
// return an expected whose error type is ReadError.
#define QEN_FINISH(reader)                                        \
  do {                                                            \
    Result done_ = (reader).finish();                             \
    if (!done_) return std::unexpected(std::move(done_.error())); \
  } while (false)

// The readers differ in return type, on which C++ does not overload, so the empty type_identity
// argument selects one. It also lets unqualified calls from other namespaces find them: its
// template argument brings in qen::contracts, where json::Value alone brings in qen::json.
std::expected<AnswerConsentRequest, json::ReadError> read_json(const json::Value& v,
                                                               std::type_identity<AnswerConsentRequest>) {
  std::optional<UuidString> consent_id;
  // Starts as Once, value 0, but that start value cannot reach a caller: without a decision key
  // finish fails and the function returns first.
  AnswerConsentRequestDecision decision{};
  std::optional<UuidString> job_id;
  // The order of the required calls decides which absence is reported: an empty object fails on
  // consentId, although decision and jobId are missing too.
  QEN_FINISH(json::RecordReader(v, "AnswerConsentRequest", rules)
                 .required("consentId", consent_id)
                 .required("decision", decision)
                 .required("jobId", job_id));
  // The values are matched to the fields by position. Both ids have the same type, so swapping
  // them would still compile.
  return AnswerConsentRequest{std::move(*consent_id), decision, std::move(*job_id)};
}

std::expected<CancelJobRequest, json::ReadError> read_json(const json::Value& v,
                                                           std::type_identity<CancelJobRequest>) {
  std::optional<UuidString> job_id;
  QEN_FINISH(json::RecordReader(v, "CancelJobRequest", rules).required("jobId", job_id));
  return CancelJobRequest{std::move(*job_id)};
}

std::expected<ChooseReportRequest, json::ReadError> read_json(const json::Value& v,
                                                              std::type_identity<ChooseReportRequest>) {
  std::optional<UuidString> job_id;
  std::string report_path;
  QEN_FINISH(json::RecordReader(v, "ChooseReportRequest", rules)
                 .required("jobId", job_id)
                 .required("reportPath", report_path));
  return ChooseReportRequest{std::move(*job_id), std::move(report_path)};
}

std::expected<CloseViewerRequest, json::ReadError> read_json(const json::Value& v,
                                                             std::type_identity<CloseViewerRequest>) {
  std::optional<UuidString> viewer_id;
  QEN_FINISH(json::RecordReader(v, "CloseViewerRequest", rules).required("viewerId", viewer_id));
  return CloseViewerRequest{std::move(*viewer_id)};
}

std::expected<DeleteTaxonomySetRequest, json::ReadError> read_json(
    const json::Value& v, std::type_identity<DeleteTaxonomySetRequest>) {
  // All fields of this record have defaults, so the reader writes straight into it. If finish
  // fails, out is dropped with whatever it holds and the caller gets the error alone.
  DeleteTaxonomySetRequest out;
  QEN_FINISH(json::RecordReader(v, "DeleteTaxonomySetRequest", rules).required("setId", out.set_id));
  return out;
}

std::expected<DiscardCrashReportRequest, json::ReadError> read_json(
    const json::Value& v, std::type_identity<DiscardCrashReportRequest>) {
  std::optional<CrashReportId> id;
  QEN_FINISH(json::RecordReader(v, "DiscardCrashReportRequest", rules).required("id", id));
  return DiscardCrashReportRequest{std::move(*id)};
}

std::expected<DismissMessageRequest, json::ReadError> read_json(const json::Value& v,
                                                                std::type_identity<DismissMessageRequest>) {
  DismissMessageRequest out;
  QEN_FINISH(json::RecordReader(v, "DismissMessageRequest", rules).required("id", out.id));
  return out;
}

std::expected<MoveFocusRequest, json::ReadError> read_json(const json::Value& v,
                                                           std::type_identity<MoveFocusRequest>) {
  // The two keys are read independently: {"target":"viewer"} decodes to Viewer with an empty
  // viewer_id. The code that handles the request must deal with that pair, as no error is raised
  // here.
  MoveFocusRequestTarget target{};
  std::optional<UuidString> viewer_id;
  QEN_FINISH(json::RecordReader(v, "MoveFocusRequest", rules)
                 .required("target", target)
                 .optional("viewerId", viewer_id));
  return MoveFocusRequest{target, std::move(viewer_id)};
}

std::expected<OpenMessageLinkRequest, json::ReadError> read_json(const json::Value& v,
                                                                 std::type_identity<OpenMessageLinkRequest>) {
  OpenMessageLinkRequest out;
  QEN_FINISH(json::RecordReader(v, "OpenMessageLinkRequest", rules).required("id", out.id));
  return out;
}

std::expected<OpenReportRequest, json::ReadError> read_json(const json::Value& v,
                                                            std::type_identity<OpenReportRequest>) {
  OpenReportRequest out;
  QEN_FINISH(json::RecordReader(v, "OpenReportRequest", rules).required("path", out.path));
  return out;
}

std::expected<OpenSourceLinkRequest, json::ReadError> read_json(const json::Value& v,
                                                                std::type_identity<OpenSourceLinkRequest>) {
  OpenSourceLinkRequest out;
  QEN_FINISH(json::RecordReader(v, "OpenSourceLinkRequest", rules).required("setId", out.set_id));
  return out;
}

std::expected<OpenViewerWindowRequest, json::ReadError> read_json(
    const json::Value& v, std::type_identity<OpenViewerWindowRequest>) {
  std::optional<UuidString> viewer_id;
  QEN_FINISH(json::RecordReader(v, "OpenViewerWindowRequest", rules).required("viewerId", viewer_id));
  return OpenViewerWindowRequest{std::move(*viewer_id)};
}

std::expected<PreviewCrashReportRequest, json::ReadError> read_json(
    const json::Value& v, std::type_identity<PreviewCrashReportRequest>) {
  std::optional<CrashReportId> id;
  QEN_FINISH(json::RecordReader(v, "PreviewCrashReportRequest", rules).required("id", id));
  return PreviewCrashReportRequest{std::move(*id)};
}

std::expected<UiFrame, json::ReadError> read_json(const json::Value& v, std::type_identity<UiFrame>) {
  UiFrame out;
  QEN_FINISH(
      json::RecordReader(v, "UiFrame", rules).required("function", out.function).optional("line", out.line));
  return out;
}

std::expected<RecordUiErrorRequest, json::ReadError> read_json(const json::Value& v,
                                                               std::type_identity<RecordUiErrorRequest>) {
  RecordUiErrorRequest out;
  // The key must be present, but its list may be empty. Each element goes through the UiFrame
  // reader, so one bad frame rejects the whole request.
  QEN_FINISH(json::RecordReader(v, "RecordUiErrorRequest", rules).required("frames", out.frames));
  return out;
}

std::expected<RemoveRecentRequest, json::ReadError> read_json(const json::Value& v,
                                                              std::type_identity<RemoveRecentRequest>) {
  RemoveRecentRequest out;
  QEN_FINISH(json::RecordReader(v, "RemoveRecentRequest", rules).required("id", out.id));
  return out;
}

std::expected<RevokeAllowedHostRequest, json::ReadError> read_json(
    const json::Value& v, std::type_identity<RevokeAllowedHostRequest>) {
  RevokeAllowedHostRequest out;
  QEN_FINISH(json::RecordReader(v, "RevokeAllowedHostRequest", rules).required("host", out.host));
  return out;
}

std::expected<SendCrashReportRequest, json::ReadError> read_json(const json::Value& v,
                                                                 std::type_identity<SendCrashReportRequest>) {
  std::optional<CrashReportId> id;
  QEN_FINISH(json::RecordReader(v, "SendCrashReportRequest", rules).required("id", id));
  return SendCrashReportRequest{std::move(*id)};
}

std::expected<SetSettingsRequest, json::ReadError> read_json(const json::Value& v,
                                                             std::type_identity<SetSettingsRequest>) {
  SetSettingsRequest out;
  // An empty object is valid and names no setting. {"theme":"dark"} gives Dark and leaves language
  // empty, so a setting that was not sent stays distinct from a chosen one.
  QEN_FINISH(json::RecordReader(v, "SetSettingsRequest", rules)
                 .optional("language", out.language)
                 .optional("theme", out.theme));
  return out;
}

std::expected<ViewerPlacement, json::ReadError> read_json(const json::Value& v,
                                                          std::type_identity<ViewerPlacement>) {
  double height = 0, left = 0, top = 0, width = 0;
  std::optional<UuidString> viewer_id;
  QEN_FINISH(json::RecordReader(v, "ViewerPlacement", rules)
                 .required("height", height)
                 .required("left", left)
                 .required("top", top)
                 .required("viewerId", viewer_id)
                 .required("width", width));
  // Four of the five values are doubles, so a changed order would compile and mix up, say, left
  // and top. Keep the field order of the struct, where viewer_id stands before width.
  return ViewerPlacement{height, left, top, std::move(*viewer_id), width};
}

std::expected<ShowViewersRequest, json::ReadError> read_json(const json::Value& v,
                                                             std::type_identity<ShowViewersRequest>) {
  ShowViewersRequest out;
  // Each placement is read by the ViewerPlacement reader; the first failure ends the request, and
  // the placements already read are not returned.
  QEN_FINISH(json::RecordReader(v, "ShowViewersRequest", rules)
                 .required("placements", out.placements)
                 .required("viewportHeight", out.viewport_height));
  return out;
}

std::expected<Empty, json::ReadError> read_json(const json::Value& v, std::type_identity<Empty>) {
  // A command without data still takes an object: {} succeeds, while {"id":"x"} fails on an
  // unknown field. The call already returns the final result, so QEN_FINISH, which calls finish
  // itself, does not fit.
  Result done = json::read_empty_record(v, "Empty", rules);
  if (!done) return std::unexpected(std::move(done.error()));
  return Empty{};
}

#undef QEN_FINISH

// ---- decode_request -------------------------------------------------------------------------------------

template <class Request>
std::expected<Request, RequestDecodeError> decode_request(const json::Value& request) {
  auto r = read_json(request, std::type_identity<Request>{});
  if (!r) return std::unexpected(RequestDecodeError{std::move(r.error().text)});
  return std::move(*r);
}

// The header only declares the template and its body is in this code file, so other code can link
// only to the records instantiated here. A new record needs a reader above and a line in this
// list.
#define QEN_DECODE_REQUEST(Record) \
  template std::expected<Record, RequestDecodeError> decode_request<Record>(const json::Value&);
QEN_DECODE_REQUEST(AnswerConsentRequest)
QEN_DECODE_REQUEST(CancelJobRequest)
QEN_DECODE_REQUEST(ChooseReportRequest)
QEN_DECODE_REQUEST(CloseViewerRequest)
QEN_DECODE_REQUEST(DeleteTaxonomySetRequest)
QEN_DECODE_REQUEST(DiscardCrashReportRequest)
QEN_DECODE_REQUEST(DismissMessageRequest)
QEN_DECODE_REQUEST(MoveFocusRequest)
QEN_DECODE_REQUEST(OpenMessageLinkRequest)
QEN_DECODE_REQUEST(OpenReportRequest)
QEN_DECODE_REQUEST(OpenSourceLinkRequest)
QEN_DECODE_REQUEST(OpenViewerWindowRequest)
QEN_DECODE_REQUEST(PreviewCrashReportRequest)
QEN_DECODE_REQUEST(UiFrame)
QEN_DECODE_REQUEST(RecordUiErrorRequest)
QEN_DECODE_REQUEST(RemoveRecentRequest)
QEN_DECODE_REQUEST(RevokeAllowedHostRequest)
QEN_DECODE_REQUEST(SendCrashReportRequest)
QEN_DECODE_REQUEST(SetSettingsRequest)
QEN_DECODE_REQUEST(ViewerPlacement)
QEN_DECODE_REQUEST(ShowViewersRequest)
QEN_DECODE_REQUEST(Empty)
#undef QEN_DECODE_REQUEST

namespace {

using Decoder = std::expected<UiRequest, RequestDecodeError> (*)(const json::Value&);

// Gives the decoders of all records one signature, so that pointers to them fit in one table. The
// record must be an alternative of UiRequest; UiFrame and ViewerPlacement are not, and are decoded
// on their own through decode_request.
template <class Request>
std::expected<UiRequest, RequestDecodeError> decode_as(const json::Value& v) {
  auto r = decode_request<Request>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return UiRequest(std::in_place_type<Request>, std::move(*r));
}

struct CommandEntry {
  std::string_view name;
  Decoder decode;
};

// Names must be unique, since the search takes the first match. The size must equal the number of
// rows: a surplus row does not compile, but a missing one leaves an entry with an empty name and a
// null decode, which an empty command name would match and call. Sixteen rows share Empty, so a
// decoded request does not tell get_settings from clear_cache; the caller has to keep the name.
constexpr std::array<CommandEntry, 35> commands{{
    {"answer_consent", decode_as<AnswerConsentRequest>},
    {"cancel_job", decode_as<CancelJobRequest>},
    {"choose_report", decode_as<ChooseReportRequest>},
    {"close_viewer", decode_as<CloseViewerRequest>},
    {"delete_taxonomy_set", decode_as<DeleteTaxonomySetRequest>},
    {"discard_crash_report", decode_as<DiscardCrashReportRequest>},
    {"dismiss_message", decode_as<DismissMessageRequest>},
    {"move_focus", decode_as<MoveFocusRequest>},
    {"open_message_link", decode_as<OpenMessageLinkRequest>},
    {"open_report", decode_as<OpenReportRequest>},
    {"open_source_link", decode_as<OpenSourceLinkRequest>},
    {"open_viewer_window", decode_as<OpenViewerWindowRequest>},
    {"preview_crash_report", decode_as<PreviewCrashReportRequest>},
    {"record_ui_error", decode_as<RecordUiErrorRequest>},
    {"remove_recent", decode_as<RemoveRecentRequest>},
    {"revoke_allowed_host", decode_as<RevokeAllowedHostRequest>},
    {"send_crash_report", decode_as<SendCrashReportRequest>},
    {"set_settings", decode_as<SetSettingsRequest>},
    {"show_viewers", decode_as<ShowViewersRequest>},
    {"ui_ready", decode_as<Empty>},
    {"list_net_log", decode_as<Empty>},
    {"open_download_page", decode_as<Empty>},
    {"list_crash_reports", decode_as<Empty>},
    {"list_licenses", decode_as<Empty>},
    {"list_messages", decode_as<Empty>},
    {"get_update_status", decode_as<Empty>},
    {"export_net_log", decode_as<Empty>},
    {"pick_report_file", decode_as<Empty>},
    {"list_allowed_hosts", decode_as<Empty>},
    {"clear_fetched_taxonomies", decode_as<Empty>},
    {"get_storage_usage", decode_as<Empty>},
    {"clear_cache", decode_as<Empty>},
    {"get_settings", decode_as<Empty>},
    {"list_recent", decode_as<Empty>},
    {"install_update", decode_as<Empty>},
}};

// Copied from the table at compile time, index by index, so a new row appears here without a
// second list to maintain.
constexpr auto command_names_array = [] {
  std::array<std::string_view, commands.size()> names{};
  for (std::size_t i = 0; i < commands.size(); ++i) names[i] = commands[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> ui_command_names() { return command_names_array; }

std::expected<UiRequest, RequestDecodeError> decode_command_request(std::string_view command,
                                                                    const json::Value& request) {
  // The name is checked before the request is touched, so an unknown name gives its own error even
  // if the request is malformed too.
  for (const auto& entry : commands) {
    if (entry.name == command) return entry.decode(request);
  }
  return std::unexpected(RequestDecodeError{"unknown command `" + std::string(command) + "`"});
}

std::string invalid_args_text(std::string_view command, std::string_view decode_error) {
  std::string out = "invalid args `request` for command `";
  out.append(command);
  out += "`: ";
  out.append(decode_error);
  return out;
}

std::string missing_request_text(std::string_view command) {
  // The reason is built first and passed on as the decode error, so both kinds of rejection share
  // one frame. That is why the command name occurs twice in the text.
  std::string inner = "command ";
  inner.append(command);
  inner += " missing required key request";
  return invalid_args_text(command, inner);
}

}  // namespace qen::contracts
