#pragma once
// The embedded web interface: every file of the built interface compressed on its own (one brotli
// stream each) in a perfect-hash map from path to content, the policy hashes of its scripts, and a
// second map from page path to the hashes of that page's own inline script. The tables are constant
// data generated at build time (tools/asset_table_gen.cpp); nothing here allocates until a file is
// decompressed, and nothing is cached.
//
//   const AssetTable& t = embedded_asset_table();
//   auto bytes = asset_lookup(t, "/index.html");           // std::optional<std::string>
//   auto hashes = page_script_hashes(t, "/index.html");     // every script's, then the page's own
//
// A path is the file's place below the interface's root with a leading "/" ("/_app/version.json").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/context/siphash.h"

namespace qen::app_context {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// A perfect-hash map over rows that carry a `path`: the map key seeds the hash, the displacement pairs
// place each key on its own row.
template <class Row>
struct PerfectHashMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Row> rows;
};

struct AssetEntry {
  std::string_view path;
  std::string_view compressed;  // one brotli stream of the whole file
};

enum class HashKind : std::uint8_t { Script, Style };

// A source ready for a content security policy: "'sha256-" + Base64 of the digest + "'".
struct ScriptHash {
  HashKind kind = HashKind::Script;
  std::string_view source;
};

struct PageEntry {
  std::string_view path;
  std::span<const ScriptHash> hashes;  // of the page's one inline script (none when it has none)
};

struct AssetTable {
  PerfectHashMap<AssetEntry> files;
  std::span<const ScriptHash> script_hashes;  // of every script file, for every page
  PerfectHashMap<PageEntry> pages;
};

// The table compiled into this program (the built interface, or the tests' own small interface when the
// build has none).
const AssetTable& embedded_asset_table();

// The row whose path equals `path` byte for byte, found with one hash and one comparison; none otherwise.
template <class Row>
const Row* find_row(const PerfectHashMap<Row>& map, std::string_view path) {
  if (map.displacements.empty() || map.rows.empty()) return nullptr;
  const PhfHashes h = phf_hash(map.key, path);
  const Displacement& d = map.displacements[h.g % map.displacements.size()];
  const Row& row = map.rows[phf_displace(h.f1, h.f2, d.d1, d.d2) % map.rows.size()];
  return row.path == path ? &row : nullptr;
}

// The file's bytes. A path that is not in the table, and a stream that does not decompress, give none.
std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view path);

// The policy hashes of a page: the script hashes of every script file, then those of the page itself.
std::vector<ScriptHash> page_script_hashes(const AssetTable& table, std::string_view page_path);

// A whole brotli stream; none when it is not one (corrupt, truncated, or followed by more bytes).
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace qen::app_context
