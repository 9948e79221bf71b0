// Set resolution: entry points to chosen sets by byte prefix, then the catalogue's closure over
// "requiresSets" (tested with the catalogue in tests/core/manifest), a failure of which is SetResolution.

#include "core/open_report/set_resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qen::open_report {
namespace {

using manifest::catalogue_of;

// Checks how entry points select taxonomy sets and how that selection is completed with the sets
// they require. Small specs are turned into contract sets, a catalogue is built over them, and the
// two functions under test are called with entry point URLs. The first test covers the prefix
// match alone; the second covers the whole path, including the error for a required set that the
// catalogue lacks.
struct SetSpec {
  std::string id;
  std::vector<std::string> requires_sets;
  std::vector<std::string> prefixes;
};

// The ids are dereferenced without a check, so a spec must use valid ones. The result must stay
// alive as long as its catalogue, which hands out pointers into it.
std::vector<contracts::TaxonomySet> sets_of(const std::vector<SetSpec>& specs) {
  std::vector<contracts::TaxonomySet> sets;
  for (const auto& spec : specs) {
    contracts::TaxonomySet s{.id = *contracts::SetId::check(spec.id)};
    for (const auto& r : spec.requires_sets) s.requires_sets.push_back(*contracts::SetId::check(r));
    s.entrypoint_prefixes = spec.prefixes;
    sets.push_back(std::move(s));
  }
  return sets;
}

std::vector<std::string> ids(const std::vector<const contracts::TaxonomySet*>& sets) {
  std::vector<std::string> out;
  for (const auto* s : sets) out.push_back(s->id.str());
  return out;
}

TEST(SetsForEntrypoints, ASetIsChosenWhenOneOfItsPrefixesBeginsAnEntryPointByteForByte) {
  const auto sets = sets_of({
      {"long", {}, {"https://x.example/kvk/2024/"}},
      {"short", {}, {"https://x.example/kvk/"}},
      {"upper", {}, {"HTTPS://X.EXAMPLE/"}},
      {"exact", {}, {"https://y.example/entry.xsd"}},
      {"none", {}, {}},
      {"other", {}, {"https://z.example/"}},
  });
  const auto catalogue = catalogue_of(sets);
  struct Case {
    const char* name;
    std::vector<std::string> entrypoints;
    manifest::SetIds want;
  };
  // The wanted ids are in byte order whatever the order of the entry points: z.example comes first
  // in the last case, yet "other" precedes "short" only by name.
  const Case cases[] = {
      {"a longer and a shorter prefix", {"https://x.example/kvk/2024/a.xsd"}, {"long", "short"}},
      {"two entry points of one set",
       {"https://x.example/kvk/a.xsd", "https://x.example/kvk/b.xsd"},
       {"short"}},
      {"letter case differs", {"https://X.example/kvk/a.xsd"}, {}},
      {"an entry point equal to a prefix", {"https://y.example/entry.xsd"}, {"exact"}},
      {"a prefix longer than the entry point", {"https://y.example/entry"}, {}},
      {"no entry points", {}, {}},
      {"chosen in byte order", {"https://z.example/a", "https://x.example/kvk/b"}, {"other", "short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sets_for_entrypoints(catalogue, c.entrypoints), c.want);
  }
}

TEST(RequiredSetsFor, ChoosesThenClosesAndTurnsACatalogueErrorIntoSetResolution) {
  // "kvk" requires "rj", so choosing kvk gives rj, then kvk. "bad" requires "gone", which is no
  // set here, so closing over it fails.
  const auto sets = sets_of(
      {{"kvk", {"rj"}, {"https://k.example/"}}, {"rj", {}, {}}, {"bad", {"gone"}, {"https://b.example/"}}});
  const auto catalogue = catalogue_of(sets);
  auto ok = required_sets_for(catalogue, {"https://k.example/e.xsd"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ids(*ok), (std::vector<std::string>{"rj", "kvk"}));
  EXPECT_EQ(ok->front(), &sets[1]) << "the sets are those of the catalogue, not copies";

  auto bad = required_sets_for(catalogue, {"https://b.example/e.xsd"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OpenError::Kind::SetResolution);

  // An entry point that matches no prefix is not an error; it gives an empty list.
  auto nothing = required_sets_for(catalogue, {"https://elsewhere.example/e.xsd"});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace qen::open_report
