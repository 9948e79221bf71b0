// The perfect-hash builder against the lookup: every key of maps of many sizes is found on its own row,
// keys that are not in the map are not, and the builder is deterministic.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ui/context/asset_table.h"
#include "ui/context/tools/phf_build.h"

namespace qen::app_context::tools {
namespace {

// Builds layouts with build_phf() and reads them back through find_row(), so the builder and the
// lookup must agree on hash, key and displacements. The layout's `order` says which key belongs in
// each row, and the rows must be laid out in that order before the map can find anything.
struct Row {
  std::string_view path;
};

std::vector<std::string> keys_of(std::size_t n) {
  std::vector<std::string> keys;
  // Distinct numbers give distinct keys, and their lengths vary: 0, 7919, 15838 and so on.
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/_app/immutable/chunks/" + std::to_string(i * 7919) + ".js");
  return keys;
}

TEST(PerfectHash, EveryKeyIsFoundAndNoOtherKeyIs) {
  for (const std::size_t n : {1u, 2u, 5u, 6u, 59u, 200u, 1000u}) {
    const auto keys = keys_of(n);
    auto layout = build_phf(keys);
    ASSERT_TRUE(layout) << layout.error();
    // One displacement serves up to five keys, rounded up: 5 keys need (5 + 4) / 5 = 1 and 6 keys
    // need (6 + 4) / 5 = 2.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5) << n;
    ASSERT_EQ(layout->order.size(), n);
    std::vector<Row> rows;
    for (const std::size_t k : layout->order) rows.push_back(Row{keys[k]});
    const PerfectHashMap<Row> map{layout->key, layout->displacements, rows};
    std::set<const Row*> seen;
    for (const auto& k : keys) {
      const Row* r = find_row(map, k);
      ASSERT_NE(r, nullptr) << k;
      EXPECT_EQ(r->path, k);
      seen.insert(r);
    }
    // As many different row addresses as keys means that no two keys share a row and no row is
    // left unreached.
    EXPECT_EQ(seen.size(), n);
    // The hash can send an unknown key to an occupied row, so only a comparison of the path
    // rejects it. The third key differs from a real one in letter case alone.
    for (const std::string other : {"/", "/_app/immutable/chunks/x.js", "/_APP/immutable/chunks/0.js", ""})
      EXPECT_EQ(find_row(map, other), nullptr) << other;
  }
}

TEST(PerfectHash, TheSameKeysGiveTheSameMap) {
  const auto keys = keys_of(59);
  auto a = build_phf(keys);
  auto b = build_phf(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->order, b->order);
}

TEST(PerfectHash, RefusesADuplicateKey) {
  auto r = build_phf({"/a", "/b", "/a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a key occurs twice");
}

TEST(PerfectHash, AnEmptyMapFindsNothing) {
  const PerfectHashMap<Row> map{};
  // There are no displacements or rows to index, so the lookup has to answer null before it reads
  // either.
  EXPECT_EQ(find_row(map, "/index.html"), nullptr);
}

}  // namespace
}  // namespace qen::app_context::tools
