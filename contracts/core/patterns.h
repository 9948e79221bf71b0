#pragma once
// Every pattern-checked text of the contract records. Each type can only be built through `check` (or the
// named parse functions below); a failure's text is "doesn't match pattern " plus the quoted pattern.
// Reading one from JSON (json::Reader) takes a JSON string ("a string" otherwise) and then checks it.

#include <expected>
#include <string>
#include <string_view>

#include "contracts/core/checked_text.h"
#include "contracts/core/error.h"

namespace qen::contracts {

namespace pattern_tags {
// Manifest document.
struct AllowlistHost {
  static constexpr std::string_view pattern =
      "^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+([a-z]{2,63}|xn--[a-z0-9-]{1,59})$";
};
struct MessageId {
  static constexpr std::string_view pattern = "^[A-Za-z0-9._-]+$";
};
struct MessageLinkUrl {
  static constexpr std::string_view pattern = "^https://[a-z0-9.-]+(:[0-9]+)?(/|$)";
};
struct SetId {
  static constexpr std::string_view pattern = "^[a-z0-9][a-z0-9-]*$";
};
struct Sha256Hex {
  static constexpr std::string_view pattern = "^[0-9a-f]{64}$";
};
struct SourceNoticeUrl {
  static constexpr std::string_view pattern = "^https://[a-z0-9.-]+(:[0-9]+)?/";
};
struct TaxonomyZipUrl {
  static constexpr std::string_view pattern = "^https://[a-z0-9.-]+(:[0-9]+)?/";
};
struct VersionText {
  static constexpr std::string_view pattern = "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$";
};
// Crash-report event.
struct ArelleVersion {
  static constexpr std::string_view pattern = "^[0-9A-Za-z.+-]{1,32}$";
};
struct EventMessage {
  static constexpr std::string_view pattern = "^[^/\\\\]{0,2048}$";
};
struct FrameFunction {
  static constexpr std::string_view pattern = "^[^/\\\\]{1,256}$";
};
struct OsVersion {
  static constexpr std::string_view pattern = "^[0-9A-Za-z. ()-]{1,64}$";
};
struct EventVersionText {
  static constexpr std::string_view pattern = VersionText::pattern;
};
// Sidecar messages.
struct ReportPackageHash {
  static constexpr std::string_view pattern = "^[A-Za-z0-9+/=]{16}$";
};
// UI IPC records.
struct UuidString {
  static constexpr std::string_view pattern =
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
};
struct CrashReportId {
  static constexpr std::string_view pattern = "^[0-9a-f]{32}$";
};
}  // namespace pattern_tags

// Manifest document.
using AllowlistHost = CheckedText<pattern_tags::AllowlistHost>;
using MessageId = CheckedText<pattern_tags::MessageId>;
using MessageLinkUrl = CheckedText<pattern_tags::MessageLinkUrl>;
using SetId = CheckedText<pattern_tags::SetId>;
using Sha256Hex = CheckedText<pattern_tags::Sha256Hex>;
using SourceNoticeUrl = CheckedText<pattern_tags::SourceNoticeUrl>;
using TaxonomyZipUrl = CheckedText<pattern_tags::TaxonomyZipUrl>;
using VersionText = CheckedText<pattern_tags::VersionText>;
// Crash-report event (its own copy of the version text type, same pattern).
using ArelleVersion = CheckedText<pattern_tags::ArelleVersion>;
using EventMessage = CheckedText<pattern_tags::EventMessage>;
using FrameFunction = CheckedText<pattern_tags::FrameFunction>;
using OsVersion = CheckedText<pattern_tags::OsVersion>;
using EventVersionText = CheckedText<pattern_tags::EventVersionText>;
// Sidecar messages.
using ReportPackageHash = CheckedText<pattern_tags::ReportPackageHash>;
// UI IPC records.
using UuidString = CheckedText<pattern_tags::UuidString>;
using CrashReportId = CheckedText<pattern_tags::CrashReportId>;

// Named checks used outside the record readers.
std::expected<UuidString, Error> parse_uuid_id(std::string_view text);
std::expected<CrashReportId, Error> parse_crash_report_id(std::string_view text);
inline std::expected<CrashReportId, Error> crash_report_id_from_str(std::string_view text) {
  return parse_crash_report_id(text);
}
std::expected<SetId, Error> check_set_id_pattern(std::string_view text);
std::expected<EventVersionText, Error> parse_app_version(std::string_view text);
std::expected<ArelleVersion, Error> parse_arelle_version(std::string_view text);
std::expected<OsVersion, Error> parse_os_version(std::string_view text);
std::expected<FrameFunction, Error> parse_frame_function(std::string_view text);

}  // namespace qen::contracts
