#pragma once
// From the entry points a report uses to the taxonomy sets whose packages the job needs: the sets chosen
// directly by entry-point prefix, then the closure of their requirements (the manifest catalogue's own
// `resolve_required_sets`), every set after the sets it requires.
//
//   auto catalogue = manifest::catalogue_of(ctx.taxonomy_sets());
//   auto required = required_sets_for(catalogue, detected.entrypoints);   // SetResolution on failure
//   // hand *required to taxonomy::ensure_set_zips, in this order

#include <expected>
#include <string>
#include <vector>

#include "contracts/records/manifest.h"
#include "core/manifest/catalogue.h"
#include "core/open_report_base/open_error.h"

namespace qen::open_report {

// The sets with at least one entry-point prefix that begins at least one detected entry point, compared
// byte for byte with no normalisation. A set without prefixes is never chosen; nothing matching is no
// error.
manifest::SetIds sets_for_entrypoints(const manifest::CatalogueView& catalogue,
                                      const std::vector<std::string>& entrypoints);

// Both steps as viewer generation runs them: a catalogue error is `SetResolution`, its details dropped.
std::expected<manifest::ResolvedSets, OpenError> required_sets_for(
    const manifest::CatalogueView& catalogue, const std::vector<std::string>& entrypoints);

}  // namespace qen::open_report
