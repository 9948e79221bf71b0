/*
 * Picks catalogue sets by entry-point prefix and lets the manifest resolver add what they require.
 * The resolver's error is replaced by `SetResolution`.
 */
#include "core/open_report/set_resolution.h"

#include <algorithm>

namespace qen::open_report {

manifest::SetIds sets_for_entrypoints(const manifest::CatalogueView& catalogue,
                                      const std::vector<std::string>& entrypoints) {
  manifest::SetIds chosen;
  for (const auto& [id, set] : catalogue) {
    // The prefix "abc/" matches "abc/x.xsd" but neither "ABC/x.xsd" nor "ab". An empty prefix
    // would match every entry point, while an empty entry-point list chooses no set.
    const bool matches = std::any_of(
        set->entrypoint_prefixes.begin(), set->entrypoint_prefixes.end(), [&](const std::string& prefix) {
          return std::any_of(entrypoints.begin(), entrypoints.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
        });
    if (matches) chosen.insert(id);
  }
  return chosen;
}

std::expected<manifest::ResolvedSets, OpenError> required_sets_for(
    const manifest::CatalogueView& catalogue, const std::vector<std::string>& entrypoints) {
  auto required = manifest::resolve_required_sets(catalogue, sets_for_entrypoints(catalogue, entrypoints));
  if (!required) return std::unexpected(open_error::SetResolution{});
  return std::move(*required);
}

}  // namespace qen::open_report
