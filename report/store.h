#pragma once
// The crash-report store: one pretty JSON file per sanitised report in the reports directory, named by
// the report's random id ("<32 hex digits>.json"). Writes are atomic (a ".tmp" sibling renamed into
// place), reads give back only reports of the current sanitiser version, and listing deletes every file
// with a report name that cannot be read back. All calls are synchronous file work, keep no state and
// take no lock: run them on the blocking pool (the fatal-error hook runs them on the failing thread).

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "contracts/json/rfc3339.h"
#include "contracts/records/desktop_event.h"

namespace qen::report {

// Exactly 32 lowercase hexadecimal digits.
class ReportId {
 public:
  // The id of 16 random bytes, each as two lowercase hexadecimal digits, in byte order.
  static ReportId from_bytes(std::span<const std::byte, 16> bytes);
  // A fresh id from the system random generator.
  static ReportId generate();

  const std::string& str() const { return text_; }
  friend bool operator==(const ReportId&, const ReportId&) = default;
  friend auto operator<=>(const ReportId&, const ReportId&) = default;

 private:
  friend std::optional<ReportId> parse_report_id(std::string_view text);
  explicit ReportId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A `ReportId` when the text is exactly 32 bytes, each "0" to "9" or "a" to "f"; nothing otherwise.
std::optional<ReportId> parse_report_id(std::string_view text);

// The store's failure. Texts name no path.
class ReportError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,    // "the crash report could not be read or written"
    Json = 1,  // "the crash report could not be written as JSON"
  };
  static ReportError io(std::error_code e) { return ReportError(Kind::Io, e, {}); }
  static ReportError json(std::string cause) { return ReportError(Kind::Json, {}, std::move(cause)); }

  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return io_; }  // Io: the operating-system error
  std::string_view message() const;                        // the display text
  std::string debug() const;                               // "Io(No such file or directory)", "Json(...)"
  friend bool operator==(const ReportError&, const ReportError&) = default;

 private:
  ReportError(Kind k, std::error_code e, std::string cause) : kind_(k), io_(e), cause_(std::move(cause)) {}
  Kind kind_;
  std::error_code io_;
  std::string cause_;
};

// One stored report, members in this order in the file.
struct ReportFile {
  std::uint32_t sanitizer = 4;
  json::UtcTime created;
  contracts::DesktopEvent event;
  friend bool operator==(const ReportFile&, const ReportFile&) = default;
};

struct StoredReport {
  ReportId id;
  ReportFile report;
  friend bool operator==(const StoredReport&, const StoredReport&) = default;
};

// Reports created more than this long before the tidy are deleted.
inline constexpr std::chrono::seconds kReportMaxAge{2592000};  // 30 days

// The file text of a report: two-space pretty JSON without a line feed after the last "}". A writer
// failure is `Json`.
std::expected<std::string, ReportError> encode_report_file(const ReportFile& report);
// A report file's text read back: "sanitizer" a u32, "created" an RFC 3339 text, "event" by the event's
// strict rules; other top-level members ignored; anything else (a missing or repeated member, trailing
// text) gives nothing. The sanitiser version is not judged here.
std::optional<ReportFile> decode_report_file(std::string_view text);

// `dir` joined with the id and ".json".
std::filesystem::path report_file_path(const std::filesystem::path& dir, const ReportId& id);

// Writes a new report of the sanitised event under a fresh id, creating the directory (and missing
// parents) first: a ".tmp" sibling, flushed to disk, renamed into place. No partly written report ever
// carries a report name.
std::expected<ReportId, ReportError> write_report_file(const std::filesystem::path& dir,
                                                       const contracts::DesktopEvent& event,
                                                       json::UtcTime created);

// The report, or nothing when it is missing or not readable as a report of the current sanitiser
// version; `Io` when the file exists but cannot be read.
std::expected<std::optional<StoredReport>, ReportError> read_crash_report(const std::filesystem::path& dir,
                                                                          const ReportId& id);

// The ids of all entries named "<id>.json", in directory order; a missing directory lists nothing.
std::expected<std::vector<ReportId>, ReportError> list_report_names(const std::filesystem::path& dir);
std::expected<std::size_t, ReportError> count_crash_reports(const std::filesystem::path& dir);

// Every readable report, oldest first (stable for equal times). A file with a report name that is not
// readable as a current report is deleted on the way.
std::expected<std::vector<StoredReport>, ReportError> load_crash_reports(const std::filesystem::path& dir);

// Deletes the report's file; one that is already gone is no error.
std::expected<void, ReportError> remove_crash_report(const std::filesystem::path& dir, const ReportId& id);

// Deletes every report created before `now` minus 30 days (one created exactly then stays); the number
// deleted. The first failed deletion ends the prune.
std::expected<std::size_t, ReportError> prune_crash_reports(const std::filesystem::path& dir,
                                                            json::UtcTime now);

// Deletes the directory with everything in it; a missing directory is no error.
std::expected<void, ReportError> remove_reports_dir(const std::filesystem::path& dir);

}  // namespace qen::report
