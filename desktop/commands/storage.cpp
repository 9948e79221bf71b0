#include "desktop/commands/storage.h"

namespace qen::desktop::commands {

// The bodies of the storage commands are not part of this build yet; each answers INTERNAL_ERROR.

CommandOutcome get_storage_usage(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome clear_cache(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome clear_fetched_taxonomies(const CommandArgs&, const contracts::Empty&) { return not_in_this_build(); }

CommandOutcome delete_taxonomy_set(const CommandArgs&, const contracts::DeleteTaxonomySetRequest&) { return not_in_this_build(); }

}  // namespace qen::desktop::commands
