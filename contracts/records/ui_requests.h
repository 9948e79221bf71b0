#pragma once

// The request records of the UI's IPC commands. Every command takes one argument, `request`, a JSON
// object with camelCase keys; `decode_request<R>` reads it strictly:
//   - keys are visited in ascending byte order (a repeated key counts once, its last value winning);
//   - a key the record does not have ends decoding at once: "unknown field `k`, expected `a` or `b`"
//     ("..., there are no fields" for `Empty`);
//   - a known key's value is decoded at once and its first failure is the error;
//   - after the last key the first required key (declaration order) not seen is "missing field `k`";
//   - a value of the wrong JSON type gives "invalid type: <found>, expected <what>", where a record
//     expects "struct <Name>", a string "a string", a number "f64", an unsigned "u64", a list
//     "a sequence" and an enumeration "string or map"; an unknown spelling gives
//     "unknown variant `x`, expected ..."; an id failing its pattern gives the pattern failure text.
// The texts carry no position: the value was parsed before.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/core/error.h"
#include "contracts/core/patterns.h"

namespace qen::json {
class Value;
}

namespace qen::contracts {

// ---- Enumerations ---------------------------------------------------------------------------------------

enum class AnswerConsentRequestDecision : std::uint8_t { Once, Always, Cancel };
enum class MoveFocusRequestTarget : std::uint8_t { Main, Viewer };
enum class Theme : std::uint8_t { System, Light, Dark };
enum class Language : std::uint8_t { Nl, En };
enum class MenuCommand : std::uint8_t {
  OpenReport,
  CloseReport,
  NextReport,
  PreviousReport,
  ShowReport,
  FocusReport,
  Settings,
};

std::string_view to_string(AnswerConsentRequestDecision d);  // "once", "always", "cancel"
std::string_view to_string(MoveFocusRequestTarget t);        // "main", "viewer"
std::string_view to_string(Theme t);                         // "system", "light", "dark"
std::string_view to_string(Language l);                      // "nl", "en"
std::string_view to_string(MenuCommand c);                   // "openReport", ...

// The menu command whose spelling equals `text` exactly (no trimming, no case folding); anything else is
// "invalid value". The menu layer passes the item id, cut before its first ":" when it has one.
std::expected<MenuCommand, Error> parse_menu_command(std::string_view text);
// The same exact conversions for the settings enumerations ("invalid value" otherwise).
std::expected<Theme, Error> parse_theme(std::string_view text);
std::expected<Language, Error> parse_language(std::string_view text);

// `parse_uuid_id` and `parse_crash_report_id` (the checked ids of jobs, viewers, consents and crash
// reports) are declared in "contracts/core/patterns.h".

// ---- Records --------------------------------------------------------------------------------------------

struct AnswerConsentRequest {
  UuidString consent_id;
  AnswerConsentRequestDecision decision{};
  UuidString job_id;
  friend bool operator==(const AnswerConsentRequest&, const AnswerConsentRequest&) = default;
};

struct CancelJobRequest {
  UuidString job_id;
  friend bool operator==(const CancelJobRequest&, const CancelJobRequest&) = default;
};

struct ChooseReportRequest {
  UuidString job_id;
  std::string report_path{};
  friend bool operator==(const ChooseReportRequest&, const ChooseReportRequest&) = default;
};

struct CloseViewerRequest {
  UuidString viewer_id;
  friend bool operator==(const CloseViewerRequest&, const CloseViewerRequest&) = default;
};

struct DeleteTaxonomySetRequest {
  std::string set_id{};  // the command applies `check_set_id_pattern` itself
  friend bool operator==(const DeleteTaxonomySetRequest&, const DeleteTaxonomySetRequest&) = default;
};

struct DiscardCrashReportRequest {
  CrashReportId id;
  friend bool operator==(const DiscardCrashReportRequest&, const DiscardCrashReportRequest&) = default;
};

struct DismissMessageRequest {
  std::string id{};
  friend bool operator==(const DismissMessageRequest&, const DismissMessageRequest&) = default;
};

struct MoveFocusRequest {
  MoveFocusRequestTarget target{};
  std::optional<UuidString> viewer_id{};
  friend bool operator==(const MoveFocusRequest&, const MoveFocusRequest&) = default;
};

struct OpenMessageLinkRequest {
  std::string id{};
  friend bool operator==(const OpenMessageLinkRequest&, const OpenMessageLinkRequest&) = default;
};

struct OpenReportRequest {
  std::string path{};
  friend bool operator==(const OpenReportRequest&, const OpenReportRequest&) = default;
};

struct OpenSourceLinkRequest {
  std::string set_id{};
  friend bool operator==(const OpenSourceLinkRequest&, const OpenSourceLinkRequest&) = default;
};

struct OpenViewerWindowRequest {
  UuidString viewer_id;
  friend bool operator==(const OpenViewerWindowRequest&, const OpenViewerWindowRequest&) = default;
};

struct PreviewCrashReportRequest {
  CrashReportId id;
  friend bool operator==(const PreviewCrashReportRequest&, const PreviewCrashReportRequest&) = default;
};

// One frame of a UI error's stack.
struct UiFrame {
  std::string function{};
  std::optional<std::uint64_t> line{};
  friend bool operator==(const UiFrame&, const UiFrame&) = default;
};

struct RecordUiErrorRequest {
  std::vector<UiFrame> frames{};
  friend bool operator==(const RecordUiErrorRequest&, const RecordUiErrorRequest&) = default;
};

struct RemoveRecentRequest {
  std::string id{};
  friend bool operator==(const RemoveRecentRequest&, const RemoveRecentRequest&) = default;
};

struct RevokeAllowedHostRequest {
  std::string host{};
  friend bool operator==(const RevokeAllowedHostRequest&, const RevokeAllowedHostRequest&) = default;
};

struct SendCrashReportRequest {
  CrashReportId id;
  friend bool operator==(const SendCrashReportRequest&, const SendCrashReportRequest&) = default;
};

struct SetSettingsRequest {
  std::optional<Language> language{};
  std::optional<Theme> theme{};
  friend bool operator==(const SetSettingsRequest&, const SetSettingsRequest&) = default;
};

// The slot of one viewer in the main page's coordinates (CSS pixels).
struct ViewerPlacement {
  double height = 0;
  double left = 0;
  double top = 0;
  UuidString viewer_id;
  double width = 0;
  friend bool operator==(const ViewerPlacement&, const ViewerPlacement&) = default;
};

struct ShowViewersRequest {
  std::vector<ViewerPlacement> placements{};
  double viewport_height = 0;
  friend bool operator==(const ShowViewersRequest&, const ShowViewersRequest&) = default;
};

// The request of the commands that take no data.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// ---- Decoding -------------------------------------------------------------------------------------------

struct RequestDecodeError {
  std::string text{};
  friend bool operator==(const RequestDecodeError&, const RequestDecodeError&) = default;
};

// Decodes the JSON value of `request` as the record `Request` (any record above, `UiFrame` and
// `ViewerPlacement` included).
template <class Request>
std::expected<Request, RequestDecodeError> decode_request(const json::Value& request);

// Any command's request.
using UiRequest =
    std::variant<Empty, AnswerConsentRequest, CancelJobRequest, ChooseReportRequest, CloseViewerRequest,
                 DeleteTaxonomySetRequest, DiscardCrashReportRequest, DismissMessageRequest, MoveFocusRequest,
                 OpenMessageLinkRequest, OpenReportRequest, OpenSourceLinkRequest, OpenViewerWindowRequest,
                 PreviewCrashReportRequest, RecordUiErrorRequest, RemoveRecentRequest,
                 RevokeAllowedHostRequest, SendCrashReportRequest, SetSettingsRequest, ShowViewersRequest>;

// The names of the 35 commands, in a fixed order.
std::span<const std::string_view> ui_command_names();

// Decodes `request` with the record of the named command. A name that is not one of the 35 commands
// gives "unknown command `name`".
std::expected<UiRequest, RequestDecodeError> decode_command_request(std::string_view command,
                                                                    const json::Value& request);

// The rejection text of a call whose request failed to decode:
// "invalid args `request` for command `open_report`: missing field `path`".
std::string invalid_args_text(std::string_view command, std::string_view decode_error);
// The rejection text of a call without a `request` argument:
// "invalid args `request` for command `open_report`: command open_report missing required key request".
std::string missing_request_text(std::string_view command);

}  // namespace qen::contracts
