#pragma once
// The taxonomy catalogue of a manifest: its `taxonomySets` as a map by set id, the closure of the sets a
// report needs, and the usability test of a whole manifest. Pure functions over the caller's values, in a
// library of their own (`qen_manifest_catalogue`) so that the open-report job resolves its sets with the
// same closure as the manifest checks, without the rest of the manifest service.
//
//   auto map = validate_catalogue(manifest.taxonomy_sets);           // ids unique, no empty prefix
//   auto sets = resolve_required_sets(*map, {"kvk-2025"});            // every set after those it needs
//   auto view = catalogue_of(job_manifest.taxonomy_sets);             // the same over a manifest's list

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contracts/records/manifest.h"

namespace qen::manifest {

// Set id to set, ascending by the bytes of the id.
using CatalogueMap = std::map<std::string, contracts::TaxonomySet>;
// Set id to a set held elsewhere (a catalogue map or a manifest's list, which must outlive the view),
// ascending by the bytes of the id.
using CatalogueView = std::map<std::string, const contracts::TaxonomySet*, std::less<>>;
// References into the sets a catalogue map or view refers to, which must outlive the list.
using ResolvedSets = std::vector<const contracts::TaxonomySet*>;
// Chosen set ids, ascending by their bytes, without duplicates.
using SetIds = std::set<std::string>;

class CatalogError {
 public:
  enum class Kind : std::uint8_t { DuplicateSet, EmptyPrefix, UnknownSet, Cycle };

  static CatalogError duplicate_set(std::string id) {
    return CatalogError(Kind::DuplicateSet, {std::move(id)});
  }
  static CatalogError empty_prefix(std::string id) {
    return CatalogError(Kind::EmptyPrefix, {std::move(id)});
  }
  static CatalogError unknown_set(std::string id) { return CatalogError(Kind::UnknownSet, {std::move(id)}); }
  // The ids along the cycle, starting and ending with the set at which it closes.
  static CatalogError cycle(std::vector<std::string> path) {
    return CatalogError(Kind::Cycle, std::move(path));
  }

  Kind kind() const { return kind_; }
  // The set id (all kinds but Cycle).
  const std::string& set_id() const { return ids_.front(); }
  // The cycle's ids (Cycle).
  const std::vector<std::string>& cycle_path() const { return ids_; }

  // "the manifest lists set x twice", "set x has an empty entrypoint prefix", "set x is not in the
  // manifest", "sets require each other in a cycle: x -> y -> x".
  std::string text() const;
  // "DuplicateSet(\"x\")", ..., "Cycle([\"x\", \"y\", \"x\"])".
  std::string debug() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;

 private:
  CatalogError(Kind k, std::vector<std::string> ids) : kind_(k), ids_(std::move(ids)) {}
  Kind kind_;
  std::vector<std::string> ids_;
};

// The map of the sets, refusing a repeated id (the earlier set stays, the later one is not looked at
// further) and then an empty entry-point prefix, in list order. `requiresSets` is not looked at.
std::expected<CatalogueMap, CatalogError> validate_catalogue(std::vector<contracts::TaxonomySet> sets);

// The view of a catalogue map.
CatalogueView catalogue_view(const CatalogueMap& catalogue);
// The view of a manifest's list of sets, unchecked (for an id listed twice, the first set).
CatalogueView catalogue_of(const std::vector<contracts::TaxonomySet>& sets);

// The chosen sets and everything they require, each once and each after the sets it requires: for each
// chosen id in ascending order a depth-first walk along `requiresSets` in their listed order. Stops at the
// first unknown id or cycle.
std::expected<ResolvedSets, CatalogError> resolve_required_sets(const CatalogueView& catalogue,
                                                                const SetIds& chosen);
// The same over a catalogue map; the list points into the map.
std::expected<ResolvedSets, CatalogError> resolve_required_sets(const CatalogueMap& catalogue,
                                                                const SetIds& chosen);

// The walk of one resolution (shared between the chosen ids).
struct RequiredSetsWalk {
  const CatalogueView& catalogue;
  ResolvedSets output;
  std::vector<std::string> path;  // outermost first
  std::set<std::string> finished;
};
// The recursive step for one id.
std::expected<void, CatalogError> walk_required_sets(RequiredSetsWalk& walk, const std::string& id);

// True when the manifest's catalogue validates and the closure of all its sets resolves.
bool check_catalogue(const contracts::Manifest& manifest);

}  // namespace qen::manifest
