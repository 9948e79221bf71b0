#pragma once
// From the entry points a report uses to the taxonomy sets whose packages the job needs: the sets chosen
// directly by entry-point prefix, then the closure of their requirements, every set after the sets it
// requires.
//
//   auto catalogue = catalogue_of(ctx.taxonomy_sets());
//   auto required = required_sets_for(catalogue, detected.entrypoints);   // SetResolution on failure
//   // hand *required to taxonomy::ensure_set_zips, in this order

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/manifest.h"
#include "core/open_report/open_error.h"

namespace qen::open_report {

// The catalogue: set id -> the set, ordered by the ids' bytes. The sets stay in the manifest the job holds.
using TaxonomyCatalogue = std::map<std::string, const contracts::TaxonomySet*, std::less<>>;

// The catalogue of a manifest's sets (for an id listed twice, the first set).
TaxonomyCatalogue catalogue_of(const std::vector<contracts::TaxonomySet>& sets);

// Chosen set ids, in byte order, without duplicates.
using ChosenSetIds = std::set<std::string, std::less<>>;

// The sets with at least one entry-point prefix that begins at least one detected entry point, compared
// byte for byte with no normalisation. A set without prefixes is never chosen; nothing matching is no
// error.
ChosenSetIds sets_for_entrypoints(const TaxonomyCatalogue& catalogue,
                                  const std::vector<std::string>& entrypoints);

// Why a closure failed.
class CatalogueError {
 public:
  enum class Kind : std::uint8_t {
    UnknownSet,  // "set {id} is not in the manifest"
    Cycle,       // "sets require each other in a cycle: " + the ids joined by " -> "
  };
  static CatalogueError unknown_set(std::string id) {
    return CatalogueError(Kind::UnknownSet, std::move(id), {});
  }
  // `path` starts and ends with the set at which the cycle closes ([x, x] for a set that requires itself).
  static CatalogueError cycle(std::vector<std::string> path) {
    return CatalogueError(Kind::Cycle, {}, std::move(path));
  }

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }                   // UnknownSet
  const std::vector<std::string>& path() const { return path_; }  // Cycle
  std::string message() const;
  // `UnknownSet("x")`, `Cycle(["x", "y", "x"])`.
  std::string debug() const;
  bool operator==(const CatalogueError&) const = default;

 private:
  CatalogueError(Kind k, std::string id, std::vector<std::string> path)
      : kind_(k), id_(std::move(id)), path_(std::move(path)) {}
  Kind kind_;
  std::string id_;
  std::vector<std::string> path_;
};

// The chosen sets and every set they require, directly or indirectly, each once: for each chosen id in
// ascending order a depth-first walk along `requiresSets` in their listed order, a set appended after all
// the sets it requires, a set already taken skipped. The first unknown id or cycle ends the walk.
std::expected<std::vector<const contracts::TaxonomySet*>, CatalogueError> resolve_required_sets(
    const TaxonomyCatalogue& catalogue, const ChosenSetIds& chosen);

// Both steps as viewer generation runs them: a catalogue error is `SetResolution`, its details dropped.
std::expected<std::vector<const contracts::TaxonomySet*>, OpenError> required_sets_for(
    const TaxonomyCatalogue& catalogue, const std::vector<std::string>& entrypoints);

}  // namespace qen::open_report
