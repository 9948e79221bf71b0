/*
 * Turns crash events into files and back, and lists, ages and deletes those files. A write wraps
 * the event in a ReportFile, encodes it as JSON and puts it under a new id; a read decodes the
 * file and gives nothing when the content is not a current report. Loading combines the listing
 * with single reads, and pruning works on what loading returns, so both also delete undecodable
 * files that carry a report name. The directory is the only record: ids are recovered from file
 * names, and nothing is remembered between calls.
 */
#include "report/store.h"

#include <algorithm>
#include <utility>

#include "contracts/json/reader.h"
#include "contracts/json/utf8.h"
#include "platform/os/files.h"
#include "platform/os/random.h"
#include "report/sanitizer.h"
#include "state_files/json_state_file.h"
#include "text/hex.h"

namespace qen::report {

namespace fs = std::filesystem;

ReportId ReportId::from_bytes(std::span<const std::byte, 16> bytes) {
  return ReportId(text::lower_hex(bytes));
}

// The private constructor checks nothing, so the 32-digit rule rests on this call giving two
// digits for each of the 16 bytes.
ReportId ReportId::generate() { return ReportId(os::random_hex(16)); }

std::optional<ReportId> parse_report_id(std::string_view text) {
  // The id becomes part of a path, so this check also keeps separators and dots out of it. Capital
  // digits are refused, which leaves one spelling, and so one file name, per id.
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return ReportId(std::string(text));
}

std::string_view ReportError::message() const {
  // Fixed wording by kind; the system's or the writer's own detail appears only in debug().
  return kind_ == Kind::Io ? "the crash report could not be read or written"
                           : "the crash report could not be written as JSON";
}

std::string ReportError::debug() const {
  if (kind_ == Kind::Io) return "Io(" + io_.message() + ")";
  return "Json(" + cause_ + ")";
}

// ---- The file form ----------------------------------------------------------------------------------------

std::expected<std::string, ReportError> encode_report_file(const ReportFile& report) {
  const json::Value tree = json::ObjectBuilder()
                               .add("sanitizer", report.sanitizer)
                               .add("created", report.created)
                               .add("event", report.event)
                               .build();
  std::string text;
  text.reserve(128);
  // A failed write may leave part of the JSON in the buffer, so the error is returned and the
  // buffer is dropped.
  if (auto w = json::append_pretty(text, tree); !w) return std::unexpected(ReportError::json(w.error().text));
  return text;
}

std::optional<ReportFile> decode_report_file(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  std::uint32_t sanitizer = 0;
  json::UtcTime created;
  // Empty until the reader fills it. It is dereferenced below only after finish() has reported
  // success, which a missing event prevents.
  std::optional<contracts::DesktopEvent> event;
  auto done = json::RecordReader(*tree, "ReportFile", json::lenient_document_rules)
                  .required("sanitizer", sanitizer)
                  .required("created", created)
                  .required("event", event)
                  .finish();
  if (!done) return std::nullopt;
  return ReportFile{sanitizer, created, std::move(*event)};
}

// ---- Operations -------------------------------------------------------------------------------------------

fs::path report_file_path(const fs::path& dir, const ReportId& id) { return dir / (id.str() + ".json"); }

std::expected<ReportId, ReportError> write_report_file(const fs::path& dir,
                                                       const contracts::DesktopEvent& event,
                                                       json::UtcTime created) {
  // The directory comes first because the temporary file is created inside it; on failure no id is
  // drawn and nothing is encoded.
  if (auto made = os::create_private_dirs(dir); !made) return std::unexpected(ReportError::io(made.error()));
  const ReportId id = ReportId::generate();
  // Stamping the current version is what lets read_crash_report accept the file later. The event
  // is stored as given, so the caller must have sanitised it already.
  auto text = encode_report_file(ReportFile{kSanitizerVersion, created, event});
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto w = os::write_replacing(report_file_path(dir, id), *text, os::kReplaceTempPrefix); !w) {
    return std::unexpected(ReportError::io(w.error()));
  }
  return id;
}

std::expected<std::optional<StoredReport>, ReportError> read_crash_report(const fs::path& dir,
                                                                          const ReportId& id) {
  auto bytes = state_files::read_state_file_bytes(report_file_path(dir, id));
  if (!bytes) return std::unexpected(ReportError::io(bytes.error().io));
  if (!*bytes) return std::optional<StoredReport>{};
  auto report = decode_report_file(**bytes);
  // A file that does not parse and one from another sanitiser version look the same to the caller.
  // Nothing is deleted here; load_crash_reports does that.
  if (!report || report->sanitizer != kSanitizerVersion) return std::optional<StoredReport>{};
  return std::optional<StoredReport>(StoredReport{id, std::move(*report)});
}

std::expected<std::vector<ReportId>, ReportError> list_report_names(const fs::path& dir) {
  std::vector<ReportId> ids;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No directory simply means that no report has been written yet, so the list is empty rather
    // than an error.
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return std::unexpected(ReportError::io(ec));
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // check in its body can run. The check after the loop is therefore needed, or a partial list
  // would pass for a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ReportError::io(ec));
    const std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name)) continue;
    // The last dot decides: in a 37-byte name of 32 digits and ".json" it is at index 32, so the
    // id is bytes 0 to 31. A name ending in ".json.tmp" has the extension "tmp" and is skipped.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "json") continue;
    if (auto id = parse_report_id(std::string_view(name).substr(0, dot))) ids.push_back(std::move(*id));
  }
  if (ec) return std::unexpected(ReportError::io(ec));
  return ids;
}

std::expected<std::size_t, ReportError> count_crash_reports(const fs::path& dir) {
  auto names = list_report_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  // Counts names without opening the files, so the number can include files that the next load
  // would delete.
  return names->size();
}

std::expected<std::vector<StoredReport>, ReportError> load_crash_reports(const fs::path& dir) {
  auto names = list_report_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<StoredReport> reports;
  for (const ReportId& id : *names) {
    auto read = read_crash_report(dir, id);
    if (!read) return std::unexpected(std::move(read.error()));
    // Only an empty result leads to deletion; an Io failure has already ended the load with the
    // file left in place. After a change of kSanitizerVersion, the first load therefore removes
    // all reports of the earlier version. A file that vanished since the listing also lands here,
    // and removing it again is no error.
    if (!*read) {
      if (auto removed = remove_crash_report(dir, id); !removed)
        return std::unexpected(std::move(removed.error()));
      continue;
    }
    reports.push_back(std::move(**read));
  }
  std::stable_sort(reports.begin(), reports.end(), [](const StoredReport& a, const StoredReport& b) {
    return a.report.created < b.report.created;
  });
  return reports;
}

std::expected<void, ReportError> remove_crash_report(const fs::path& dir, const ReportId& id) {
  std::error_code ec;
  fs::remove(report_file_path(dir, id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ReportError::io(ec));
  return {};
}

std::expected<std::size_t, ReportError> prune_crash_reports(const fs::path& dir, json::UtcTime now) {
  // The nanoseconds are carried over, so the limit is exact: with now at 31 March 12:00:00.5 UTC
  // the cutoff is 1 March 12:00:00.5, and a report created at that instant stays.
  const json::UtcTime cutoff(now.seconds - kReportMaxAge, now.nanos);
  auto reports = load_crash_reports(dir);
  if (!reports) return std::unexpected(std::move(reports.error()));
  std::size_t deleted = 0;
  for (const StoredReport& r : *reports) {
    if (!(r.report.created < cutoff)) continue;
    if (auto removed = remove_crash_report(dir, r.id); !removed)
      return std::unexpected(std::move(removed.error()));
    // Counts expired reports only; unreadable files removed during the load are not included.
    ++deleted;
  }
  return deleted;
}

std::expected<void, ReportError> remove_reports_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ReportError::io(ec));
  return {};
}

}  // namespace qen::report
