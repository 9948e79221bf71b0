#pragma once
// Building the perfect-hash maps of the asset table: a map key and displacement pairs under which every
// key lands on a row of its own, read back by `find_row` (asset_table.h). Deterministic: the same keys
// give the same map.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ui/context/asset_table.h"

namespace qen::app_context::tools {

struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;  // ceil(n / 5) pairs
  std::vector<std::size_t> order;           // row r holds keys[order[r]]
};

// Fails only for duplicate keys (or, in theory, when no tried map key works).
std::expected<PhfLayout, std::string> build_phf(const std::vector<std::string>& keys);

}  // namespace qen::app_context::tools
