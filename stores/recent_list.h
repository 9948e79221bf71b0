#pragma once
// "recent.json": the reports the user opened, most recent first, one entry per report (same path and same
// chosen report), at most 50 after a recording. Every call is synchronous file work; run it on the blocking
// pool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/rfc3339.h"
#include "contracts/json/value.h"
#include "state_files/json_state_file.h"

namespace qen::stores {

inline constexpr std::size_t recent_list_capacity = 50;
inline constexpr std::size_t recent_title_max_chars = 200;

// Which report of which file. The store treats both texts as opaque.
struct ReportIdentity {
  std::string report_hash;
  std::optional<std::string> chosen_report;  // the report chosen inside a package
  friend bool operator==(const ReportIdentity&, const ReportIdentity&) = default;
};

struct RecentEntry {
  std::string path;  // the report file the user opened
  std::string title;
  json::UtcTime opened_at;
  ReportIdentity identity;
  std::optional<std::string> package_hash;
  friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

// Paths compared component by component: "/" is the only separator; repeated separators, a trailing
// separator and "." components other than a leading one do not count; every other component is compared
// exactly. Nothing is resolved against the file system.
bool same_path(std::string_view a, std::string_view b);
// Same path and equal chosen reports (both none, or the same text).
bool same_report(std::string_view path_a, const std::optional<std::string>& chosen_a, std::string_view path_b,
                 const std::optional<std::string>& chosen_b);

// The first `max_chars` Unicode scalar values of `text`.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// The list as "list_recent" reads it, without the lock: empty when the file is missing, Io or Corrupt.
std::expected<std::vector<RecentEntry>, state_files::StateFileError> read_recent_list(
    const state_files::JsonStateFile& store);

// Cuts the title to 200 characters, then under the store's lock: reads the list (an error ends the call
// and leaves the file as it was), drops the entries of the same report, puts `entry` first, keeps the
// first 50 and writes the list.
std::expected<void, state_files::StateFileError> record_recent_report(const state_files::JsonStateFile& store,
                                                                      RecentEntry entry);
// Under the store's lock: removes the entries of the given report and writes the list, also when nothing
// was removed.
std::expected<void, state_files::StateFileError> forget_recent_entries_locked(
    const state_files::JsonStateFile& store, std::string_view path,
    const std::optional<std::string>& chosen_report);
// Under the store's lock: writes the empty list, whatever the file held.
std::expected<void, state_files::StateFileError> clear_recent_list(const state_files::JsonStateFile& store);
// Under the store's lock: moves "recent.json" to "recent.corrupt" (replacing an earlier one); a missing file
// is no error. Reads and writes nothing.
std::expected<void, state_files::StateFileError> quarantine_recent_list(
    const state_files::JsonStateFile& store);

// The JSON form. Reading accepts an object (unknown keys skipped) or an array of the values in key order
// (an entry's "package_hash" may be left out; an identity needs both values).
std::expected<ReportIdentity, json::ReadError> read_json(const json::Value& v,
                                                         std::type_identity<ReportIdentity>);
std::expected<RecentEntry, json::ReadError> read_json(const json::Value& v, std::type_identity<RecentEntry>);
json::Value write_json(const ReportIdentity& identity);
json::Value write_json(const RecentEntry& entry);

}  // namespace qen::stores
