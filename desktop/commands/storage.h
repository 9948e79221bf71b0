#pragma once
// Command bodies: Storage: the viewer cache's and the taxonomy store's usage, clearing and deleting.
// Each body has the signature the dispatcher's table expects for its mode; see dispatcher.h.

#include "contracts/records/ui_requests.h"
#include "desktop/commands/command_types.h"

namespace qen::desktop::commands {

// get_storage_usage (on the blocking pool; injected: state)
CommandOutcome get_storage_usage(const CommandArgs& args, const contracts::Empty& request);
// clear_cache (on the blocking pool; injected: state)
CommandOutcome clear_cache(const CommandArgs& args, const contracts::Empty& request);
// clear_fetched_taxonomies (on the blocking pool; injected: state)
CommandOutcome clear_fetched_taxonomies(const CommandArgs& args, const contracts::Empty& request);
// delete_taxonomy_set (on the blocking pool; injected: state)
CommandOutcome delete_taxonomy_set(const CommandArgs& args, const contracts::DeleteTaxonomySetRequest& request);

}  // namespace qen::desktop::commands
