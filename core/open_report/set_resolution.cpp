#include "core/open_report/set_resolution.h"

#include <algorithm>

namespace qen::open_report {

TaxonomyCatalogue catalogue_of(const std::vector<contracts::TaxonomySet>& sets) {
  TaxonomyCatalogue catalogue;
  for (const auto& set : sets) catalogue.emplace(set.id.str(), &set);
  return catalogue;
}

ChosenSetIds sets_for_entrypoints(const TaxonomyCatalogue& catalogue,
                                  const std::vector<std::string>& entrypoints) {
  ChosenSetIds chosen;
  for (const auto& [id, set] : catalogue) {
    const bool matches = std::any_of(
        set->entrypoint_prefixes.begin(), set->entrypoint_prefixes.end(), [&](const std::string& prefix) {
          return std::any_of(entrypoints.begin(), entrypoints.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
        });
    if (matches) chosen.insert(id);
  }
  return chosen;
}

namespace {

// The ids joined by `separator`, each between `quote`s.
std::string joined(const std::vector<std::string>& ids, std::string_view separator, std::string_view quote) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += separator;
    text.append(quote).append(ids[i]).append(quote);
  }
  return text;
}

}  // namespace

std::string CatalogueError::message() const {
  if (kind_ == Kind::UnknownSet) return "set " + id_ + " is not in the manifest";
  return "sets require each other in a cycle: " + joined(path_, " -> ", "");
}

std::string CatalogueError::debug() const {
  if (kind_ == Kind::UnknownSet) return "UnknownSet(\"" + id_ + "\")";
  return "Cycle([" + joined(path_, ", ", "\"") + "])";
}

namespace {

struct Walk {
  const TaxonomyCatalogue& catalogue;
  std::vector<const contracts::TaxonomySet*> output;
  std::vector<std::string_view> path;  // the ids being walked, outermost first
  std::set<std::string_view> finished;
};

std::expected<void, CatalogueError> walk_required_sets(Walk& walk, std::string_view id) {
  if (walk.finished.contains(id)) return {};
  if (auto open = std::find(walk.path.begin(), walk.path.end(), id); open != walk.path.end()) {
    std::vector<std::string> cycle(open, walk.path.end());
    cycle.emplace_back(id);
    return std::unexpected(CatalogueError::cycle(std::move(cycle)));
  }
  const auto found = walk.catalogue.find(id);
  if (found == walk.catalogue.end()) return std::unexpected(CatalogueError::unknown_set(std::string(id)));
  const contracts::TaxonomySet* set = found->second;
  walk.path.push_back(found->first);
  for (const auto& required : set->requires_sets) {
    if (auto r = walk_required_sets(walk, required.view()); !r) return r;
  }
  walk.path.pop_back();
  walk.finished.insert(found->first);
  walk.output.push_back(set);
  return {};
}

}  // namespace

std::expected<std::vector<const contracts::TaxonomySet*>, CatalogueError> resolve_required_sets(
    const TaxonomyCatalogue& catalogue, const ChosenSetIds& chosen) {
  Walk walk{catalogue, {}, {}, {}};
  for (const auto& id : chosen) {
    if (auto r = walk_required_sets(walk, id); !r) return std::unexpected(std::move(r.error()));
  }
  return std::move(walk.output);
}

std::expected<std::vector<const contracts::TaxonomySet*>, OpenError> required_sets_for(
    const TaxonomyCatalogue& catalogue, const std::vector<std::string>& entrypoints) {
  auto required = resolve_required_sets(catalogue, sets_for_entrypoints(catalogue, entrypoints));
  if (!required) return std::unexpected(open_error::SetResolution{});
  return std::move(*required);
}

}  // namespace qen::open_report
