/*
 * Ties each contract enumeration to the strings that stand for it in JSON, by specializing
 * EnumSpellings once per enumeration. Position is the only link: the enumerator with value n has
 * the string at index n, and one list serves both reading and writing. Code that converts one of
 * these enumerations includes this header, so that the specialization is declared before its first
 * use.
 */
#pragma once

// The JSON spellings of every enumeration of the contract records, for the generic readers and writers
// of the JSON layer (json::read_enum, json::to_value, json::spelling). Each list is in ordinal order.

#include <array>
#include <string_view>

#include "contracts/json/reader.h"
#include "contracts/records/desktop_event.h"
#include "contracts/records/sidecar_messages.h"
#include "contracts/records/ui_requests.h"
#include "contracts/records/ui_results.h"

namespace qen::json {

// Takes the bare name of an enumeration in qen::contracts, then its strings. Theme::Dark has value
// 2, so "dark" must stay third. Change a list together with its enumeration: std::to_array takes
// the size from the arguments, so a list that is too short still compiles. The views point at
// literals and stay valid throughout.
#define QEN_SPELLINGS(Enum, ...)                                                  \
  template <>                                                                     \
  struct EnumSpellings<contracts::Enum> {                                         \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

// Sidecar messages.
QEN_SPELLINGS(InspectResultKind, "package", "document")
QEN_SPELLINGS(ProgressParamsStep, "loadingReport", "loadingTaxonomy", "buildingViewer", "writingViewer")

// UI requests.
QEN_SPELLINGS(AnswerConsentRequestDecision, "once", "always", "cancel")
QEN_SPELLINGS(MoveFocusRequestTarget, "main", "viewer")
QEN_SPELLINGS(Theme, "system", "light", "dark")
QEN_SPELLINGS(Language, "nl", "en")
QEN_SPELLINGS(MenuCommand, "openReport", "closeReport", "nextReport", "previousReport", "showReport",
              "focusReport", "settings")

// UI results and events.
QEN_SPELLINGS(JobState, "queued", "running", "waitingConsent", "waitingChoice", "done", "failed", "cancelled")
QEN_SPELLINGS(JobStep, "check", "taxonomy", "taxonomyDownload", "viewer")
QEN_SPELLINGS(NetLogDecision, "trusted", "allowed", "refused")
QEN_SPELLINGS(NetLogPurpose, "taxonomy", "asset", "manifest", "update", "crashReport")
QEN_SPELLINGS(ConsentPurpose, "taxonomy", "asset", "fetchLimit")
QEN_SPELLINGS(UpdatePhase, "current", "checking", "downloading", "required", "unavailable")
QEN_SPELLINGS(MessageSeverity, "info", "warning")
QEN_SPELLINGS(CrashReportSource, "shell", "sidecar", "ui")
QEN_SPELLINGS(SendOutcome, "sent", "gone", "failed", "disabled", "busy")
QEN_SPELLINGS(InstallOutcome, "notReady", "offline", "failed")

// Crash-report event.
QEN_SPELLINGS(EventKind, "crashReport")
QEN_SPELLINGS(EventSource, "shell", "sidecar", "ui")
QEN_SPELLINGS(OsArch, "aarch64", "x86_64")
QEN_SPELLINGS(OsFamily, "linux", "macos", "windows")

#undef QEN_SPELLINGS

}  // namespace qen::json
