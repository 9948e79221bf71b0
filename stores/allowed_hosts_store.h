#pragma once
// "allowed-hosts.json": the hosts the user always allows, a JSON array of strings kept sorted and without
// duplicates. The store applies no rule to the texts (callers pass normalised host names) and compares them
// exactly. Every call is synchronous file work; run it on the blocking pool.

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "state_files/json_state_file.h"

namespace qen::stores {

// The hosts in the file: the empty set when it is missing; Io or Corrupt otherwise. A damaged file is
// never moved aside, so every failure also writes one line to standard error (every job then runs without
// the always-allowed hosts, and the user should be able to see why). Takes no lock.
std::expected<std::set<std::string>, state_files::StateFileError> load_allowed_hosts(
    const state_files::JsonStateFile& store);

// Adds / removes one host under the store's lock, from the read to the end of the write. The file is
// rewritten in its normal form every time, also when nothing changed; a read error writes nothing.
std::expected<void, state_files::StateFileError> add_allowed_host_locked(
    const state_files::JsonStateFile& store, std::string host);
std::expected<void, state_files::StateFileError> remove_allowed_host_locked(
    const state_files::JsonStateFile& store, std::string_view host);

}  // namespace qen::stores
