#pragma once
// What identifies a cached viewer and the metadata file "entry.json" that makes a directory of the cache
// an entry: keys, entry names, the strict reader and the writer of the metadata, and the rule by which a
// lookup request matches an entry. The cache's operations are in "core/viewer_cache/viewer_cache.h".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/rfc3339.h"
#include "contracts/json/value.h"
#include "state_files/json_state_file.h"

namespace qen::viewer_cache {

// Whether the generation obtained every external resource the viewer needs.
enum class Completeness : std::uint8_t { Complete, Partial };

}  // namespace qen::viewer_cache

template <>
struct qen::json::EnumSpellings<qen::viewer_cache::Completeness> {
  static constexpr std::array<std::string_view, 2> names{"complete", "partial"};
};

namespace qen::viewer_cache {

// What a viewer was generated from. Two bases are equal when the three texts are equal byte for byte.
struct CacheKeyBase {
  std::string content_sha256;  // SHA-256 of the job's input file, 64 lowercase hex digits
  std::string report_path;     // the report inside the package that the viewer shows
  std::string app_version;     // "x.y.z" of the application that generated the viewer
  friend bool operator==(const CacheKeyBase&, const CacheKeyBase&) = default;
};

// Taxonomy set id -> the SHA-256 texts of the set's zips, in manifest order. Ordered by the byte order of
// the ids.
using KeySets = std::map<std::string, std::vector<std::string>>;

struct CacheKey {
  CacheKeyBase base;
  KeySets sets;  // stored entry: the sets the viewer was generated with
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// The content of "entry.json".
struct EntryMeta {
  CacheKey key;
  std::string title;
  Completeness completeness = Completeness::Complete;
  json::UtcTime last_opened;  // when the entry was stored or last reopened
  std::uint64_t size = 0;     // bytes of the viewer directory when stored
  friend bool operator==(const EntryMeta&, const EntryMeta&) = default;
};

inline constexpr std::string_view staging_prefix = ".staging-";
inline constexpr std::string_view trash_prefix = ".trash-";
inline constexpr std::string_view entry_file_name = "entry.json";
inline constexpr std::string_view viewer_dir_name = "viewer";

// The first 16 bytes of SHA-256(content_sha256 0x00 report_path 0x00 app_version 0x00) as 32 lowercase hex
// digits. The sets take no part: keys that differ only in their sets give the same hex.
std::string entry_key_hex(const CacheKeyBase& base);

// Entry and trash names end in "-" and 16 random lower-case hex digits (`os::random_hex(kNameSuffixBytes)`).
inline constexpr std::size_t kNameSuffixBytes = 8;

// Every set the entry was generated with is in the request with an identical list (same texts, same order).
bool entry_sets_within(const KeySets& entry_sets, const KeySets& request_sets);
// The entry's base equals the request base and its sets are within the request's sets.
bool entry_matches_key(const EntryMeta& meta, const CacheKeyBase& base, const KeySets& sets);

// A fresh holder for "<cache dir>/<name>/entry.json". Each call makes its own lock; the cache's own mutex
// serialises every access to entries, so that lock never contends.
std::unique_ptr<state_files::JsonStateFile> entry_json_path(const std::filesystem::path& cache_dir,
                                                            std::string_view name);

// Reads "entry.json" strictly (unknown keys skipped and dropped at the next write; a repeated key, a
// missing required key or a value of another type is Corrupt). No lock; never moves the file.
std::expected<std::optional<EntryMeta>, state_files::StateFileError> read_entry_meta_file(
    const state_files::JsonStateFile& file);
// Writes "entry.json" under the holder's lock.
std::expected<void, state_files::StateFileError> write_entry_meta_file(const state_files::JsonStateFile& file,
                                                                       const EntryMeta& meta);

// The JSON form (found by argument-dependent lookup by the JSON layer).
std::expected<CacheKeyBase, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<CacheKeyBase>);
std::expected<CacheKey, json::ReadError> read_json(const json::Value& v, std::type_identity<CacheKey>);
std::expected<EntryMeta, json::ReadError> read_json(const json::Value& v, std::type_identity<EntryMeta>);
json::Value write_json(const CacheKeyBase& base);
json::Value write_json(const CacheKey& key);
json::Value write_json(const EntryMeta& meta);

}  // namespace qen::viewer_cache
