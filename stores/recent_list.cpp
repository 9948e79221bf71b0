/*
 * Maintains a most-recent-first list of opened reports in a JSON state file. Each change takes the
 * store's lock and writes a complete new list; recording and forgetting first read the old one and
 * stop if that fails, while clearing skips the read. Entries are matched by a textual comparison
 * of paths plus the chosen report, not by hash. The JSON functions at the end accept objects and
 * positional arrays but write objects only.
 */
#include "stores/recent_list.h"

#include <functional>

#include "contracts/json/utf8.h"

namespace qen::stores {

namespace {

using state_files::JsonStateFile;
using state_files::StateFileError;

// The list is the system's own file: unknown keys are skipped, a repeated known key is refused.
constexpr const json::RecordRules& recent_rules = json::lenient_document_rules;

// A path as the same-path rule sees it.
struct PathForm {
  // Keeps "/a" and "a" apart, since both have the single part "a". An empty path is relative with
  // no parts, and "/" is absolute with no parts.
  bool absolute = false;
  std::vector<std::string_view> parts;
  friend bool operator==(const PathForm&, const PathForm&) = default;
};

// Splits at "/" and drops what does not count: "/a//b/./c/" gives absolute with a, b, c, the same
// as "/a/b/c". The parts are views into `path`, so the result must not outlive the text it was
// made from.
PathForm path_form(std::string_view path) {
  PathForm form;
  form.absolute = path.starts_with('/');
  std::size_t start = 0;
  // `<=` lets the loop see the empty piece after a trailing separator. The search then finds
  // nothing, `end` becomes the size and `start` moves one past it, which ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    // Only a leading "." of a relative path counts; empty parts come from repeated or trailing separators.
    const bool leading = !form.absolute && form.parts.empty();
    // "./a" keeps its "." and so differs from "a", while "a/./b" equals "a/b". In "././a" only the
    // first "." stays, because `form.parts` is no longer empty at the second. A ".." is kept as an
    // ordinary part.
    if (!part.empty() && (part != "." || leading)) form.parts.push_back(part);
    start = end + 1;
  }
  return form;
}

// The date part YYYY-MM-DD fills indices 0 to 9, so index 10 is the separator that may be a blank.
// It is changed in the local copy before parsing; a shorter text goes to the parser as it is and
// is not indexed.
std::expected<json::UtcTime, json::ReadError> read_opened_at(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  // RFC 3339 lets a blank stand between date and time.
  if (text->size() > 10 && (*text)[10] == ' ') (*text)[10] = 'T';
  auto t = json::parse_rfc3339(*text);
  // The parser sees only the text, so the position in the document is added here from the JSON
  // value.
  if (!t) return std::unexpected(json::custom_error(std::move(t.error()), v.position()));
  return *t;
}

std::expected<std::optional<std::string>, json::ReadError> read_optional_string(const json::Value& v) {
  // Null means none, which lets a positional array hold the place of an absent value.
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

json::ReadError invalid_length(const json::Value& v, std::string_view expected) {
  return json::custom_error(
      "invalid length " + std::to_string(v.items().size()) + ", expected " + std::string(expected),
      v.position());
}

// Reads `v` into `out` or records the first error.
template <class T, class F>
bool take(std::optional<json::ReadError>& error, T& out, F read, const json::Value& v) {
  // Once an error is recorded, later calls read nothing. A row of calls therefore reports the
  // earliest bad element, and the caller checks `error` once at the end.
  if (error) return false;
  auto r = read(v);
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

const std::function<std::expected<std::vector<RecentEntry>, json::ReadError>(const json::Value&)>
    list_reader =
        [](const json::Value& v) { return json::read_value<std::vector<RecentEntry>>(v, recent_rules); };

std::expected<std::vector<RecentEntry>, StateFileError> read_list(const JsonStateFile& store) {
  auto list = state_files::read_json_state_file<std::vector<RecentEntry>>(store, list_reader);
  if (!list) return std::unexpected(std::move(list.error()));
  // An absent file arrives as an empty optional and becomes an empty list, so the first recording
  // needs no special case.
  return std::move(*list).value_or(std::vector<RecentEntry>{});
}

std::expected<void, StateFileError> write_list(const JsonStateFile& store,
                                               const std::vector<RecentEntry>& list) {
  // Every path is checked before the file is touched. One bad path refuses the whole list and
  // leaves the stored one in place.
  for (const auto& e : list) {
    if (!json::is_valid_utf8(e.path))
      return std::unexpected(StateFileError::make_io(store.path(),
                                                     std::make_error_code(std::errc::illegal_byte_sequence),
                                                     "path contains invalid UTF-8 characters"));
  }
  return state_files::write_json_state_file(store.path(), json::to_value(list));
}

void remove_report(std::vector<RecentEntry>& list, std::string_view path,
                   const std::optional<std::string>& chosen) {
  // Removes every match, not just the first, so duplicates already in the file disappear too.
  // `report_hash` is not compared: a report opened again with a different hash still replaces its
  // old entry.
  std::erase_if(list, [&](const RecentEntry& e) {
    return same_report(e.path, e.identity.chosen_report, path, chosen);
  });
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_form(a) == path_form(b); }

bool same_report(std::string_view path_a, const std::optional<std::string>& chosen_a, std::string_view path_b,
                 const std::optional<std::string>& chosen_b) {
  // The cheap text comparison comes first, so the paths are split only when the chosen reports
  // agree.
  return chosen_a == chosen_b && same_path(path_a, path_b);
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Cuts before the first character beyond the limit, never inside one. With a limit of 2, "aéb"
    // (4 bytes) counts a and é, then stops at b with index 3 and returns the 3 bytes of "aé".
    // Continuation bytes skip the increment because of the short circuit.
    if (starts_char && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::expected<std::vector<RecentEntry>, StateFileError> read_recent_list(const JsonStateFile& store) {
  return read_list(store);
}

std::expected<void, StateFileError> record_recent_report(const JsonStateFile& store, RecentEntry entry) {
  entry.title = cut_to_chars(entry.title, recent_title_max_chars);
  // Held from the read to the end of the write, so that two recordings cannot both build on the
  // same old list and lose an entry.
  auto guard = store.lock();
  auto list = read_list(store);
  if (!list) return std::unexpected(std::move(list.error()));
  // Must run before the insertion: afterwards the new entry would match itself and be removed, and
  // `entry` would already be moved from.
  remove_report(*list, entry.path, entry.identity.chosen_report);
  list->insert(list->begin(), std::move(entry));
  // A full list of 50 grows to 51 with a new report and loses its last, oldest entry; reopening a
  // listed report removes one and adds one. Without the size check, `resize` would pad a short
  // list with empty entries.
  if (list->size() > recent_list_capacity) list->resize(recent_list_capacity);
  return write_list(store, *list);
}

std::expected<void, StateFileError> forget_recent_entries_locked(
    const JsonStateFile& store, std::string_view path, const std::optional<std::string>& chosen_report) {
  auto guard = store.lock();
  auto list = read_list(store);
  if (!list) return std::unexpected(std::move(list.error()));
  remove_report(*list, path, chosen_report);
  return write_list(store, *list);
}

std::expected<void, StateFileError> clear_recent_list(const JsonStateFile& store) {
  auto guard = store.lock();
  // Nothing is read, so this also works on a file whose content would make recording fail as
  // Corrupt.
  return write_list(store, {});
}

std::expected<void, StateFileError> quarantine_recent_list(const JsonStateFile& store) {
  // After a successful move the file is missing, so the next read gives an empty list and
  // recording works again.
  return state_files::quarantine_state_file(store);
}

// ---------------------------------------------------------------------------------------------------------
// JSON form

std::expected<ReportIdentity, json::ReadError> read_json(const json::Value& v,
                                                         std::type_identity<ReportIdentity>) {
  ReportIdentity id;
  if (v.is_array()) {
    // Positions carry the meaning here, so the length is checked before indexing. Without a chosen
    // report the second element must be null; it cannot be left out.
    if (v.items().size() != 2)
      return std::unexpected(invalid_length(v, "struct ReportIdentity with 2 elements"));
    std::optional<json::ReadError> error;
    take(error, id.report_hash, json::read_string, v.items()[0]);
    take(error, id.chosen_report, read_optional_string, v.items()[1]);
    if (error) return std::unexpected(std::move(*error));
    return id;
  }
  auto done = json::RecordReader(v, "ReportIdentity", recent_rules)
                  .required("report_hash", id.report_hash)
                  .optional("chosen_report", id.chosen_report)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

std::expected<RecentEntry, json::ReadError> read_json(const json::Value& v, std::type_identity<RecentEntry>) {
  RecentEntry e;
  const auto read_identity = [](const json::Value& x) {
    return read_json(x, std::type_identity<ReportIdentity>{});
  };
  if (v.is_array()) {
    const auto& items = v.items();
    // Four elements leave `package_hash` at none; a fifth may be a string or null.
    if (items.size() != 4 && items.size() != 5)
      return std::unexpected(invalid_length(v, "struct RecentEntry with 4 or 5 elements"));
    std::optional<json::ReadError> error;
    take(error, e.path, json::read_string, items[0]);
    take(error, e.title, json::read_string, items[1]);
    take(error, e.opened_at, read_opened_at, items[2]);
    take(error, e.identity, read_identity, items[3]);
    if (items.size() == 5) take(error, e.package_hash, read_optional_string, items[4]);
    if (error) return std::unexpected(std::move(*error));
    return e;
  }
  auto done = json::RecordReader(v, "RecentEntry", recent_rules)
                  .required("path", e.path)
                  .required("title", e.title)
                  .custom("opened_at", json::Presence::required,
                          [&e](const json::Value& x) -> std::optional<json::ReadError> {
                            // Goes through the same function as the array form, so both accept a
                            // blank between date and time.
                            auto t = read_opened_at(x);
                            if (!t) return std::move(t.error());
                            e.opened_at = *t;
                            return std::nullopt;
                          })
                  .required("identity", e.identity)
                  .optional("package_hash", e.package_hash)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return e;
}

json::Value write_json(const ReportIdentity& identity) {
  // The chosen report is written as null when there is none, so its key is always present, unlike
  // an entry's "package_hash", which is left out.
  return json::ObjectBuilder()
      .add("report_hash", identity.report_hash)
      .add_value("chosen_report",
                 identity.chosen_report ? json::Value::string(*identity.chosen_report) : json::Value::null())
      .build();
}

json::Value write_json(const RecentEntry& entry) {
  return json::ObjectBuilder()
      .add("path", entry.path)
      .add("title", entry.title)
      .add("opened_at", entry.opened_at)
      .add("identity", entry.identity)
      .add_optional("package_hash", entry.package_hash)
      .build();
}

}  // namespace qen::stores
