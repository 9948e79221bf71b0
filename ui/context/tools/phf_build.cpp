/*
 * Gives n distinct keys the rows 0 to n-1, one each, by spreading them over small buckets and
 * searching, for each bucket, a displacement pair that sends all its keys to free rows. build_phf
 * draws map keys from a fixed starting state through next_key and hands them to try_key until one
 * gives a full layout.
 */
#include "ui/context/tools/phf_build.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

#include "ui/context/siphash.h"

namespace qen::app_context::tools {

namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kKeyAttempts = 1000;

// SplitMix64: the sequence of map keys tried, the same in every build.
std::uint64_t next_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::optional<PhfLayout> try_key(const std::vector<std::string>& keys, std::uint64_t key) {
  const std::size_t n = keys.size();
  // Rounded up: 12 keys give 12 / 5 + 1 = 3 buckets, 10 keys give 2.
  const std::size_t bucket_count = n / kKeysPerBucket + (n % kKeysPerBucket != 0 ? 1 : 0);
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf_hash(key, k));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> by_size(bucket_count);
  std::iota(by_size.begin(), by_size.end(), 0);
  // Large buckets go first, while many rows are free. Ties keep their index order, so the layout
  // does not depend on the library's sort.
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.key = key;
  layout.displacements.assign(bucket_count, Displacement{});
  std::vector<std::optional<std::size_t>> rows(n);
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::pair<std::size_t, std::size_t>> placed;
  for (const std::size_t b : by_size) {
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        // The stamp marks rows taken in this trial without clearing `tried` between trials; the
        // first one is 1, so the initial zeros never match.
        ++generation;
        placed.clear();
        bool fits = true;
        for (const std::size_t k : buckets[b]) {
          const std::size_t row = phf_displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
          if (rows[row] || tried[row] == generation) {
            fits = false;
            break;
          }
          tried[row] = generation;
          placed.emplace_back(row, k);
        }
        if (!fits) continue;
        // Rows are taken only once the whole bucket fits, so a failed trial leaves nothing to
        // undo.
        for (const auto& [row, k] : placed) rows[row] = k;
        layout.displacements[b] = Displacement{d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  // n keys on n different rows leave none empty, so every entry has a value.
  for (const auto& r : rows) layout.order.push_back(*r);
  return layout;
}

}  // namespace

std::expected<PhfLayout, std::string> build_phf(const std::vector<std::string>& keys) {
  // Equal keys hash alike and would meet on one row under every map key.
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size())
    return std::unexpected(std::string("a key occurs twice"));
  if (keys.empty()) return PhfLayout{};
  std::uint64_t state = 0x716e2d6173736574ull;
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    if (auto layout = try_key(keys, next_key(state))) return std::move(*layout);
  }
  return std::unexpected(std::string("no map key places every key on a row of its own"));
}

}  // namespace qen::app_context::tools
