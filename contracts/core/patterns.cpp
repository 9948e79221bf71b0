/*
 * Gives several checked text types a plain function that forwards to the type's own `check`, so a
 * failure quotes that type's pattern. The view is copied into a string before the search, so it
 * need only live for the call.
 */
#include "contracts/core/patterns.h"

namespace qen::contracts {

std::expected<UuidString, Error> parse_uuid_id(std::string_view text) { return UuidString::check(text); }
std::expected<CrashReportId, Error> parse_crash_report_id(std::string_view text) {
  return CrashReportId::check(text);
}
std::expected<SetId, Error> check_set_id_pattern(std::string_view text) { return SetId::check(text); }
std::expected<EventVersionText, Error> parse_app_version(std::string_view text) {
  return EventVersionText::check(text);
}
std::expected<ArelleVersion, Error> parse_arelle_version(std::string_view text) {
  return ArelleVersion::check(text);
}
std::expected<OsVersion, Error> parse_os_version(std::string_view text) { return OsVersion::check(text); }
std::expected<FrameFunction, Error> parse_frame_function(std::string_view text) {
  return FrameFunction::check(text);
}

}  // namespace qen::contracts
