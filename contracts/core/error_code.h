#pragma once
// `ErrorCode`, the one failure classification of the system (ten values with fixed ordinals, written as
// their upper-snake spelling), and `ErrorInfo`, the error object the UI receives.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/core/error.h"
#include "contracts/core/patterns.h"
#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "contracts/json/writer.h"

namespace qen::contracts {

enum class ErrorCode : std::uint8_t {
  NotAnIxbrlReport = 0,
  InvalidArchive = 1,
  TaxonomyDownloadFailed = 2,
  TaxonomyUnavailable = 3,
  TaxonomyIncomplete = 4,
  ProcessingFailed = 5,
  DiskFull = 6,
  UpdateRequired = 7,
  JobsRunning = 8,
  InternalError = 9,
};

inline constexpr std::array<std::string_view, 10> error_code_spellings{"NOT_AN_IXBRL_REPORT",
                                                                       "INVALID_ARCHIVE",
                                                                       "TAXONOMY_DOWNLOAD_FAILED",
                                                                       "TAXONOMY_UNAVAILABLE",
                                                                       "TAXONOMY_INCOMPLETE",
                                                                       "PROCESSING_FAILED",
                                                                       "DISK_FULL",
                                                                       "UPDATE_REQUIRED",
                                                                       "JOBS_RUNNING",
                                                                       "INTERNAL_ERROR"};

// The text form: the spelling, exactly.
std::string_view to_string(ErrorCode c);
std::ostream& operator<<(std::ostream& os, ErrorCode c);
// Exact, case-sensitive spelling -> code; anything else is "invalid value".
std::expected<ErrorCode, Error> parse_error_code(std::string_view text);
// The code of an ordinal (0..9), as codes pass between schemas.
std::optional<ErrorCode> error_code_from_ordinal(std::uint8_t ordinal);
constexpr std::uint8_t ordinal(ErrorCode c) { return static_cast<std::uint8_t>(c); }

struct ErrorInfoParams {
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> count;
  std::vector<std::string> hosts;  // empty when not needed
  friend bool operator==(const ErrorInfoParams&, const ErrorInfoParams&) = default;
};

struct ErrorInfo {
  ErrorCode code = ErrorCode::InternalError;
  ErrorInfoParams params;
  std::optional<CrashReportId> report_id;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// In-memory JSON value: {"code":..,"params":{"bytes"?,"count"?,"hosts"? (only when non-empty)},
// "reportId"?}.
json::Value write_json(const ErrorInfoParams& p);
json::Value write_json(const ErrorInfo& e);
// The same as compact text (cannot fail: every text in these records is ASCII or checked).
std::string serialize_error_info(const ErrorInfo& e);

}  // namespace qen::contracts

template <>
struct qen::json::EnumSpellings<qen::contracts::ErrorCode> {
  static constexpr const std::array<std::string_view, 10>& names = qen::contracts::error_code_spellings;
};
