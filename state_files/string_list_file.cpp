/*
 * Converts between a JSON array of strings and a list or set, and ties these conversions to the
 * generic reading and writing of state files. The set form is built from the finished list, so
 * both forms accept the same input. The plain writers take no lock and leave that to their caller.
 */
#include "state_files/string_list_file.h"

#include "contracts/json/writer.h"

namespace qen::state_files {

std::expected<std::vector<std::string>, json::ReadError> string_list_from_json(const json::Value& v) {
  return json::read_value<std::vector<std::string>>(v, json::strict_document_rules);
}

std::expected<std::set<std::string>, json::ReadError> string_set_from_json(const json::Value& v) {
  auto list = string_list_from_json(v);
  if (!list) return std::unexpected(std::move(list.error()));
  // The strings can be moved out because `list` is local and ends here. Repeats collapse while the
  // set sorts: ["b","a","b"] becomes {"a","b"}.
  return std::set<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

json::Value string_list_to_json(const std::vector<std::string>& list) { return json::to_value(list); }
json::Value string_set_to_json(const std::set<std::string>& set) { return json::to_value(set); }

std::expected<std::optional<std::vector<std::string>>, StateFileError> read_string_list_file(
    const std::filesystem::path& path) {
  return read_json_state_file<std::vector<std::string>>(path, string_list_from_json);
}

std::expected<void, StateFileError> write_string_list_file(const std::filesystem::path& path,
                                                           const std::vector<std::string>& list) {
  return write_json_state_file(path, string_list_to_json(list));
}

std::expected<void, StateFileError> write_string_list_file(const std::filesystem::path& path,
                                                           const std::set<std::string>& set) {
  return write_json_state_file(path, string_set_to_json(set));
}

std::expected<void, StateFileError> write_string_list_file_locked(const JsonStateFile& file,
                                                                  const std::vector<std::string>& list) {
  // `guard` lives until the result of the write exists, so the lock covers the whole write. It
  // does not cover an earlier read: a change based on the file's current content must hold the
  // lock from that read on.
  auto guard = file.lock();
  return write_string_list_file(file.path(), list);
}

}  // namespace qen::state_files
