/*
 * Checks a list of taxonomy sets and orders them by dependency. `validate_catalogue` builds an
 * owning map, views point at sets owned elsewhere, and `resolve_required_sets` runs one shared
 * `RequiredSetsWalk` over a view for all chosen ids. `check_catalogue` chains these steps and
 * keeps only whether they succeeded. Resolved pointers lead to the caller's sets, so these must
 * stay in place while the result is used.
 */
#include "core/manifest/catalogue.h"

#include <algorithm>

#include "contracts/json/reader.h"

namespace qen::manifest {

std::string CatalogError::text() const {
  switch (kind_) {
    case Kind::DuplicateSet:
      return "the manifest lists set " + set_id() + " twice";
    case Kind::EmptyPrefix:
      return "set " + set_id() + " has an empty entrypoint prefix";
    case Kind::UnknownSet:
      return "set " + set_id() + " is not in the manifest";
    case Kind::Cycle:
      break;
  }
  // Only Cycle leaves the switch, since its text needs the whole id list and not just the first
  // id.
  std::string out = "sets require each other in a cycle: ";
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i > 0) out += " -> ";
    out += ids_[i];
  }
  return out;
}

std::string CatalogError::debug() const {
  switch (kind_) {
    case Kind::DuplicateSet:
      return "DuplicateSet(" + json::quoted_text(set_id()) + ")";
    case Kind::EmptyPrefix:
      return "EmptyPrefix(" + json::quoted_text(set_id()) + ")";
    case Kind::UnknownSet:
      return "UnknownSet(" + json::quoted_text(set_id()) + ")";
    case Kind::Cycle:
      break;
  }
  std::string out = "Cycle([";
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quoted_text(ids_[i]);
  }
  return out + "])";
}

std::expected<CatalogueMap, CatalogError> validate_catalogue(std::vector<contracts::TaxonomySet> sets) {
  CatalogueMap map;
  for (auto& set : sets) {
    const std::string& id = set.id.str();
    if (map.contains(id)) return std::unexpected(CatalogError::duplicate_set(id));
    const auto& prefixes = set.entrypoint_prefixes;
    if (std::any_of(prefixes.begin(), prefixes.end(), [](const std::string& p) { return p.empty(); })) {
      return std::unexpected(CatalogError::empty_prefix(id));
    }
    // `id` refers into `set`, so the key is copied out before the set is moved from.
    std::string key = id;
    map.emplace(std::move(key), std::move(set));
  }
  return map;
}

CatalogueView catalogue_view(const CatalogueMap& catalogue) {
  CatalogueView view;
  // The map is already in ascending order, so each entry belongs at the end and the hint saves a
  // search.
  for (const auto& [id, set] : catalogue) view.emplace_hint(view.end(), id, &set);
  return view;
}

CatalogueView catalogue_of(const std::vector<contracts::TaxonomySet>& sets) {
  CatalogueView view;
  for (const auto& set : sets) view.emplace(set.id.str(), &set);
  return view;
}

// `path` holds sets still being walked, `finished` those already in the output. If a requires b
// and c, and b requires c, the output is c, b, a, and the second visit to c returns at once.
std::expected<void, CatalogError> walk_required_sets(RequiredSetsWalk& walk, const std::string& id) {
  if (walk.finished.contains(id)) return {};
  if (auto at = std::find(walk.path.begin(), walk.path.end(), id); at != walk.path.end()) {
    // The sets leading up to the loop are cut off: meeting y again on the path x, y, z reports y,
    // z, y.
    std::vector<std::string> cycle(at, walk.path.end());
    cycle.push_back(id);
    return std::unexpected(CatalogError::cycle(std::move(cycle)));
  }
  auto found = walk.catalogue.find(id);
  if (found == walk.catalogue.end()) return std::unexpected(CatalogError::unknown_set(id));
  const contracts::TaxonomySet* set = found->second;
  walk.path.push_back(id);
  for (const auto& required : set->requires_sets) {
    // An error leaves `path` as it was, so a walk that failed must not be continued.
    if (auto r = walk_required_sets(walk, required.str()); !r) return r;
  }
  walk.path.pop_back();
  walk.finished.insert(id);
  walk.output.push_back(set);
  return {};
}

std::expected<ResolvedSets, CatalogError> resolve_required_sets(const CatalogueView& catalogue,
                                                                const SetIds& chosen) {
  RequiredSetsWalk walk{catalogue, {}, {}, {}};
  for (const auto& id : chosen) {
    if (auto r = walk_required_sets(walk, id); !r) return std::unexpected(std::move(r.error()));
  }
  return std::move(walk.output);
}

std::expected<ResolvedSets, CatalogError> resolve_required_sets(const CatalogueMap& catalogue,
                                                                const SetIds& chosen) {
  // The temporary view may go after the call, because the results point at the map's sets and not
  // into the view.
  return resolve_required_sets(catalogue_view(catalogue), chosen);
}

bool check_catalogue(const contracts::Manifest& manifest) {
  auto map = validate_catalogue(manifest.taxonomy_sets);
  if (!map) return false;
  SetIds all;
  for (const auto& [id, set] : *map) all.insert(id);
  return resolve_required_sets(*map, all).has_value();
}

}  // namespace qen::manifest
