// Set resolution: entry points to chosen sets by byte prefix, the depth-first closure over
// "requiresSets", and the unknown-set and cycle errors with their texts.

#include "core/open_report/set_resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qen::open_report {
namespace {

struct SetSpec {
  std::string id;
  std::vector<std::string> requires_sets;
  std::vector<std::string> prefixes;
};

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

std::expected<std::vector<std::string>, CatalogueError> closure(const std::vector<SetSpec>& specs,
                                                                const ChosenSetIds& chosen) {
  const auto sets = sets_of(specs);
  auto r = resolve_required_sets(catalogue_of(sets), chosen);
  if (!r) return std::unexpected(r.error());
  return ids(*r);
}

// The catalogue of the installer manifest: twelve sets, six of 2025 with requirements.
const std::vector<SetSpec> kInstallerCatalogue = {
    {"bw2-titel9-2025", {}, {}},
    {"ncgc-2025", {}, {}},
    {"wnt-2025", {}, {}},
    {"rj-2025", {"bw2-titel9-2025", "ncgc-2025"}, {}},
    {"ww-2025", {"bw2-titel9-2025", "rj-2025"}, {}},
    {"kvk-2025", {"rj-2025", "bw2-titel9-2025", "ncgc-2025", "wnt-2025", "ww-2025"}, {}},
    {"rj-2024", {}, {}},
    {"wnt-2024", {}, {}},
    {"kvk-2024", {"rj-2024", "wnt-2024"}, {}},
    {"nt20-ocw-2025", {}, {}},
    {"nt19-ocw-2024", {}, {}},
    {"nt18-ocw-2023", {}, {}},
};

TEST(SetClosure, Kvk2025ComesOutEachSetAfterTheSetsItRequires) {
  auto r = closure(kInstallerCatalogue, {"kvk-2025"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"bw2-titel9-2025", "ncgc-2025", "rj-2025", "wnt-2025", "ww-2025",
                                          "kvk-2025"}));
}

TEST(SetClosure, OrderFollowsTheListedRequirementsAndTheAscendingChosenIds) {
  struct Case {
    const char* name;
    std::vector<SetSpec> catalogue;
    ChosenSetIds chosen;
    std::vector<std::string> want;
  };
  const std::vector<SetSpec> abc = {{"c", {}, {}}, {"b", {"c"}, {}}, {"a", {"c", "b"}, {}}};
  const Case cases[] = {
      {"a requires c then b", abc, {"a"}, {"c", "b", "a"}},
      {"a and b chosen", abc, {"a", "b"}, {"c", "b", "a"}},
      {"two chosen sets share a requirement",
       {{"a", {"c"}, {}}, {"b", {"c"}, {}}, {"c", {}, {}}},
       {"b", "a"},
       {"c", "a", "b"}},
      {"a requirement listed twice", {{"a", {"c", "c"}, {}}, {"c", {}, {}}}, {"a"}, {"c", "a"}},
      {"the catalogue's own order does not matter", {{"z", {}, {}}, {"a", {}, {}}}, {"z", "a"}, {"a", "z"}},
      {"nothing chosen", abc, {}, {}},
      {"a set required and chosen", abc, {"c", "a"}, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = closure(c.catalogue, c.chosen);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SetClosure, UnknownSetsAndCyclesGiveTheirTexts) {
  struct Case {
    const char* name;
    std::vector<SetSpec> catalogue;
    ChosenSetIds chosen;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {"a chosen id the catalogue lacks",
       {{"a", {}, {}}},
       {"b"},
       "set b is not in the manifest",
       "UnknownSet(\"b\")"},
      {"a required id the catalogue lacks",
       {{"a", {"gone"}, {}}},
       {"a"},
       "set gone is not in the manifest",
       "UnknownSet(\"gone\")"},
      {"a set that requires itself",
       {{"x", {"x"}, {}}},
       {"x"},
       "sets require each other in a cycle: x -> x",
       "Cycle([\"x\", \"x\"])"},
      {"two sets",
       {{"x", {"y"}, {}}, {"y", {"x"}, {}}},
       {"x"},
       "sets require each other in a cycle: x -> y -> x",
       "Cycle([\"x\", \"y\", \"x\"])"},
      {"a cycle below the chosen set",
       {{"p", {"q"}, {}}, {"q", {"r"}, {}}, {"r", {"q"}, {}}},
       {"p"},
       "sets require each other in a cycle: q -> r -> q",
       "Cycle([\"q\", \"r\", \"q\"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = closure(c.catalogue, c.chosen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().debug(), c.debug);
  }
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
    ChosenSetIds want;
  };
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

  auto nothing = required_sets_for(catalogue, {"https://elsewhere.example/e.xsd"});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace qen::open_report
