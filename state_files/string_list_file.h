#pragma once
// State files that hold a JSON array of strings ("allowed-hosts.json", "ratchet.json") and the list/set
// conversions their owners use.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "state_files/json_state_file.h"

namespace qen::state_files {

// A JSON array whose elements are all strings -> the list in order; anything else is an error
// ("invalid type: ..., expected a sequence" / "..., expected a string").
std::expected<std::vector<std::string>, json::ReadError> string_list_from_json(const json::Value& v);
// The same as a sorted set of distinct strings (byte-wise order); fails as a whole on any non-string.
std::expected<std::set<std::string>, json::ReadError> string_set_from_json(const json::Value& v);

json::Value string_list_to_json(const std::vector<std::string>& list);
json::Value string_set_to_json(const std::set<std::string>& set);

// The file as a list: nothing when it is missing; Io when unreadable; Corrupt for any other content (an
// element that is not a string, an object, an empty file). Takes no lock; moves nothing.
std::expected<std::optional<std::vector<std::string>>, StateFileError> read_string_list_file(
    const std::filesystem::path& path);

// `write_json_state_file` of the array (each string on its own line, an empty list as "[]"). No lock.
std::expected<void, StateFileError> write_string_list_file(const std::filesystem::path& path,
                                                           const std::vector<std::string>& list);
std::expected<void, StateFileError> write_string_list_file(const std::filesystem::path& path,
                                                           const std::set<std::string>& set);
// The same under the file's lock.
std::expected<void, StateFileError> write_string_list_file_locked(const JsonStateFile& file,
                                                                  const std::vector<std::string>& list);

}  // namespace qen::state_files
