/*
 * Keeps a set of host strings in a state file and changes it by reading, editing and rewriting the
 * whole set. Adding and removing share one helper that holds the store's lock across these steps,
 * while loading reads without it. A missing file counts as an empty set, but a failed read is
 * passed on as an error, so a damaged file is not replaced by a nearly empty one.
 */
#include "stores/allowed_hosts_store.h"

#include <cstdio>
#include <optional>

#include "state_files/string_list_file.h"

namespace qen::stores {

namespace {

using state_files::StateFileError;

std::expected<std::set<std::string>, StateFileError> read_hosts(const state_files::JsonStateFile& store) {
  auto hosts =
      state_files::read_json_state_file<std::set<std::string>>(store, state_files::string_set_from_json);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  return std::move(*hosts).value_or(std::set<std::string>{});
}

template <class Change>
std::expected<void, StateFileError> change_hosts(const state_files::JsonStateFile& store, Change change) {
  // Taken before the read: otherwise two changes could start from the same old set, and the later
  // write would drop the earlier change.
  auto guard = store.lock();
  auto hosts = read_hosts(store);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  change(*hosts);
  return state_files::write_string_list_file(store.path(), *hosts);
}

}  // namespace

std::expected<std::set<std::string>, StateFileError> load_allowed_hosts(
    const state_files::JsonStateFile& store) {
  auto hosts = read_hosts(store);
  if (!hosts) {
    const auto& e = hosts.error();
    const std::string line =
        "always-allowed hosts not loaded: " + e.display() + " (" + e.source_text() + ")\n";
    std::fputs(line.c_str(), stderr);
  }
  return hosts;
}

std::expected<void, StateFileError> add_allowed_host_locked(const state_files::JsonStateFile& store,
                                                            std::string host) {
  // `host` can be captured by reference and moved from because `change_hosts` runs the change at
  // most once, before this call returns.
  return change_hosts(store, [&host](std::set<std::string>& hosts) { hosts.insert(std::move(host)); });
}

std::expected<void, StateFileError> remove_allowed_host_locked(const state_files::JsonStateFile& store,
                                                               std::string_view host) {
  return change_hosts(store, [host](std::set<std::string>& hosts) {
    if (auto it = hosts.find(std::string(host)); it != hosts.end()) hosts.erase(it);
  });
}

}  // namespace qen::stores
