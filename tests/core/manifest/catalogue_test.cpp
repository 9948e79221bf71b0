// The taxonomy catalogue: the map by id, the closure of the sets a report needs, and the usability test.

#include <gtest/gtest.h>

#include "core/manifest/catalogue.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Drives the taxonomy catalogue through its two stages: validation, which turns a list of sets
// into a map by id, and resolution, which walks the requirements of chosen ids and lists each set
// after those it needs. Short specs are rendered as JSON and read by the real manifest reader, so
// the sets under test have the same form as those of a parsed document. The first half resolves
// over the validated map, the second over a view of a plain list, and both expect the same orders
// and error texts. Resolved lists and views hold pointers, so the map or list behind them has to
// outlive them.
struct SetSpec {
  std::string id;
  std::vector<std::string> requires_sets;
  // The default lets a spec that leaves prefixes out pass validation. Writing `{}` here means no
  // prefixes at all, which is accepted, while `{""}` means one empty prefix, which is refused.
  std::vector<std::string> prefixes = {"https://t.example/"};
};

// Builds a `taxonomySets` array by hand and takes the parsed sets back out. Ids and prefixes are
// spliced in without JSON escaping, so a spec must not contain quotes or backslashes. A document
// the reader refuses throws, which fails the calling test instead of passing on an empty list.
std::vector<contracts::TaxonomySet> sets(const std::vector<SetSpec>& specs) {
  std::string json = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i) json += ",";
    json += R"({"id": ")" + specs[i].id +
            R"(", "name": "n", "owner": "o", "year": 1, "zips": [], "entrypointPrefixes": [)";
    // The separator carries the opening quote of the next string, so {"x", "y"} becomes "x", "y"
    // and an empty list leaves just the brackets.
    for (std::size_t j = 0; j < specs[i].prefixes.size(); ++j)
      json += (j ? ", \"" : "\"") + specs[i].prefixes[j] + "\"";
    json += "], \"requiresSets\": [";
    for (std::size_t j = 0; j < specs[i].requires_sets.size(); ++j) {
      json += (j ? ", \"" : "\"") + specs[i].requires_sets[j] + "\"";
    }
    json += "]}";
  }
  json += "]";
  Doc d;
  d.taxonomy_sets = json;
  auto m = contracts::deserialize_manifest(d.json());
  if (!m) throw std::runtime_error(m.error().message());
  return m->taxonomy_sets;
}

// The sets are swapped in after parsing a default document, so the other manifest fields keep
// their default values and a verdict can depend on the catalogue alone.
contracts::Manifest manifest_of(const std::vector<SetSpec>& specs) {
  Doc d;
  auto m = *contracts::deserialize_manifest(d.json());
  m.taxonomy_sets = sets(specs);
  return m;
}

// Copies the ids out in resolved order, so the result no longer depends on the sets the pointers
// lead to.
std::vector<std::string> ids(const ResolvedSets& resolved) {
  std::vector<std::string> out;
  for (const auto* s : resolved) out.push_back(s->id.str());
  return out;
}

using V = std::vector<std::string>;

// Validation looks at ids and prefixes but not at requirements. An empty catalogue is valid and
// gives an empty map.
TEST(Catalogue, ValidationRefusesRepeatsThenEmptyPrefixes) {
  auto empty = validate_catalogue({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Three things pass at once: the input order b, a, c comes out sorted, a may require the absent
  // set "gone", and c may have no prefixes.
  auto map = validate_catalogue(sets({{"b", {}}, {"a", {"gone"}}, {"c", {}, {}}}));
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ((V{map->begin()->first, std::next(map->begin())->first, map->rbegin()->first}),
            (V{"a", "b", "c"}));

  struct Case {
    const char* name;
    std::vector<SetSpec> specs;
    CatalogError error;
    std::string text;
  };
  // In the second case the later a is both a repeat and the holder of an empty prefix, and the
  // repeat is what gets reported. In the third the empty prefix stands second, so looking at the
  // first prefix of a set is not enough.
  const std::vector<Case> cases = {
      {"a repeated id",
       {{"a", {}}, {"b", {}}, {"a", {}}},
       CatalogError::duplicate_set("a"),
       "the manifest lists set a twice"},
      {"a repeat with an empty prefix is a repeat",
       {{"a", {}}, {"a", {}, {""}}},
       CatalogError::duplicate_set("a"),
       "the manifest lists set a twice"},
      {"an empty prefix",
       {{"a", {}}, {"b", {}, {"https://x/", ""}}},
       CatalogError::empty_prefix("b"),
       "set b has an empty entrypoint prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_catalogue(sets(c.specs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Requirements are followed depth first in their listed order, and a set is appended once
// everything it needs is in the list. With a requiring c then b, and b requiring c, the walk
// places c, then b, whose c is already there, then a.
TEST(Catalogue, ResolutionOrdersEachSetAfterThoseItRequires) {
  struct Case {
    const char* name;
    std::vector<SetSpec> specs;
    // A std::set iterates in ascending order, so choosing z, a, m resolves a, m, z however the
    // case lists them.
    std::set<std::string> chosen;
    V expected;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", {{"a", {}}}, {}, {}},
      {"a requires c, b; b requires c", {{"a", {"c", "b"}}, {"b", {"c"}}, {"c", {}}}, {"a"}, {"c", "b", "a"}},
      {"the same with b chosen too",
       {{"a", {"c", "b"}}, {"b", {"c"}}, {"c", {}}},
       {"a", "b"},
       {"c", "b", "a"}},
      {"the listed order of requirements decides",
       {{"a", {"b", "c"}}, {"b", {}}, {"c", {}}},
       {"a"},
       {"b", "c", "a"}},
      {"chosen ids in ascending order, whatever the catalogue's order",
       {{"z", {}}, {"m", {}}, {"a", {}}},
       {"z", "a", "m"},
       {"a", "m", "z"}},
      {"a requirement listed twice and a shared one count once",
       {{"a", {"c", "c"}}, {"b", {"c"}}, {"c", {}}},
       {"a", "b"},
       {"c", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = validate_catalogue(sets(c.specs));
    ASSERT_TRUE(map);
    // The map is kept in a named variable because the resolved list refers to sets inside it.
    auto r = resolve_required_sets(*map, c.chosen);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids(*r), c.expected);
    // The list points into the map.
    for (const auto* s : *r) EXPECT_EQ(s, &map->at(s->id.str()));
  }
}

// The specs here all pass validation, so the errors come from resolution alone. An unknown set is
// reported by the id that was not found, not by the set that asked for it. A cycle is reported as
// the path from the repeated id back to itself: from p the walk goes q, r, q, and p is left out
// because it is not on the loop.
TEST(Catalogue, ResolutionRefusesUnknownSetsAndCycles) {
  struct Case {
    const char* name;
    std::vector<SetSpec> specs;
    std::set<std::string> chosen;
    CatalogError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a chosen id not in the catalogue",
       {{"a", {}}},
       {"b"},
       CatalogError::unknown_set("b"),
       "set b is not in the manifest"},
      {"a requirement not in the catalogue names the missing id",
       {{"a", {"gone"}}},
       {"a"},
       CatalogError::unknown_set("gone"),
       "set gone is not in the manifest"},
      {"a set requiring itself",
       {{"x", {"x"}}},
       {"x"},
       CatalogError::cycle({"x", "x"}),
       "sets require each other in a cycle: x -> x"},
      {"two sets requiring each other",
       {{"x", {"y"}}, {"y", {"x"}}},
       {"x"},
       CatalogError::cycle({"x", "y", "x"}),
       "sets require each other in a cycle: x -> y -> x"},
      {"the cycle starts where it closes",
       {{"p", {"q"}}, {"q", {"r"}}, {"r", {"q"}}},
       {"p"},
       CatalogError::cycle({"q", "r", "q"}),
       "sets require each other in a cycle: q -> r -> q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = validate_catalogue(sets(c.specs));
    ASSERT_TRUE(map);
    auto r = resolve_required_sets(*map, c.chosen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(CatalogError::unknown_set("b").debug(), "UnknownSet(\"b\")");
  EXPECT_EQ(CatalogError::cycle({"x", "x"}).debug(), "Cycle([\"x\", \"x\"])");
}

// Usability does not depend on which sets a report picks: validation must succeed and every listed
// set must resolve.
TEST(Catalogue, UsableExactlyWhenEverySetValidatesAndResolves) {
  EXPECT_TRUE(check_catalogue(manifest_of({})));
  EXPECT_TRUE(check_catalogue(manifest_of({{"a", {"b"}}, {"b", {}, {}}})));
  EXPECT_FALSE(check_catalogue(manifest_of({{"a", {}}, {"a", {}}})));
  EXPECT_FALSE(check_catalogue(manifest_of({{"a", {}, {""}}})));
  // validate_catalogue accepts a missing requirement; the manifest is still unusable.
  EXPECT_TRUE(validate_catalogue(sets({{"a", {"gone"}}})));
  EXPECT_FALSE(check_catalogue(manifest_of({{"a", {"gone"}}})));
  // Set a resolves by itself, and the failure comes from b and c requiring each other, so a check
  // that stopped after the first set would miss it.
  EXPECT_FALSE(check_catalogue(manifest_of({{"a", {}}, {"b", {"c"}}, {"c", {"b"}}})));
}

// ---------------------------------------------------------------------------------------------------------
// The same closure over a view of a manifest's own list of sets, as a job resolves the sets of a report.

std::expected<V, CatalogError> closure(const std::vector<SetSpec>& specs, const SetIds& chosen) {
  // The sets need a named local, since both the view and the resolved list point into it. `ids`
  // copies the strings before it goes away on return.
  const auto list = sets(specs);
  auto r = resolve_required_sets(catalogue_of(list), chosen);
  if (!r) return std::unexpected(r.error());
  return ids(*r);
}

// Unlike validation, the view accepts a repeated id and keeps the set listed first, so three
// entries give two keys.
TEST(CatalogueOf, ViewsTheListByIdAndKeepsTheFirstOfARepeatedId) {
  const auto list = sets({{"b", {}}, {"a", {"b"}}, {"b", {"a"}}});
  const CatalogueView view = catalogue_of(list);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view.begin()->first, "a");
  // Comparing addresses shows that the view refers to the elements of the list itself and holds no
  // copies of them.
  EXPECT_EQ(view.at("a"), &list[1]);
  EXPECT_EQ(view.at("b"), &list[0]) << "the first set of a repeated id";
  auto map = validate_catalogue(sets({{"b", {}}, {"a", {"b"}}}));
  ASSERT_TRUE(map);
  // A view can also be made from a validated map, and then it points at the sets stored in that
  // map.
  const CatalogueView of_map = catalogue_view(*map);
  ASSERT_EQ(of_map.size(), 2u);
  EXPECT_EQ(of_map.at("b"), &map->at("b"));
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

// The first requirement, rj-2025, brings in bw2-titel9-2025 and ncgc-2025 ahead of itself. The
// next two are then already placed, wnt-2025 follows, and ww-2025 finds both of its requirements
// present, so kvk-2025 closes the list at six sets. The 2024 sets and the nt sets are not reached.
TEST(SetClosure, Kvk2025ComesOutEachSetAfterTheSetsItRequires) {
  auto r = closure(kInstallerCatalogue, {"kvk-2025"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (V{"bw2-titel9-2025", "ncgc-2025", "rj-2025", "wnt-2025", "ww-2025", "kvk-2025"}));
}

TEST(SetClosure, OrderFollowsTheListedRequirementsAndTheAscendingChosenIds) {
  struct Case {
    const char* name;
    std::vector<SetSpec> catalogue;
    SetIds chosen;
    V want;
  };
  // Listed with the requirements first, although the order of the catalogue has no effect on the
  // result.
  const std::vector<SetSpec> abc = {{"c", {}, {}}, {"b", {"c"}, {}}, {"a", {"c", "b"}, {}}};
  // When a and b are chosen and share c, a is visited first and yields c, a; then b finds c in
  // place and is appended alone, giving c, a, b. A chosen set that was already pulled in as a
  // requirement, like c in the last case, is not added again.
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
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// Repeats the failures of the map-based test through a list view, which has had no validation, and
// pins both the readable text and the debug form.
TEST(SetClosure, UnknownSetsAndCyclesGiveTheirTexts) {
  struct Case {
    const char* name;
    std::vector<SetSpec> catalogue;
    SetIds chosen;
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
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(r.error().debug(), c.debug);
  }
}

}  // namespace
}  // namespace qen::manifest::testing
