/*
 * Derives and compares the keys of cached viewers and converts their metadata to and from JSON.
 * Reading descends from the entry through its key to the base and the sets, and an error at any
 * level is handed up in place of a value; writing builds the same nesting from the same field
 * names. The hex name covers only the base, so an equal name does not settle a match:
 * `entry_matches_key` compares the full base and the sets.
 */
#include "core/viewer_cache/entry.h"

#include <cstddef>
#include <functional>
#include <set>
#include <span>

#include "contracts/json/writer.h"
#include "crypto/sha256.h"
#include "text/hex.h"

namespace qen::viewer_cache {

namespace fs = std::filesystem;

namespace {

// Entry metadata is the system's own file: unknown keys are skipped, a repeated known key is refused.
constexpr const json::RecordRules& meta_rules = json::lenient_document_rules;

// The member names are set ids, that is data, so no fixed list of fields can describe them. An
// empty object is valid and gives no sets.
std::expected<KeySets, json::ReadError> read_key_sets(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  KeySets sets;
  for (const auto& m : v.members()) {
    auto list = json::read_value<std::vector<std::string>>(m.value, meta_rules);
    if (!list) return std::unexpected(std::move(list.error()));
    // `emplace` leaves an existing id untouched and reports false, which turns a repeated id into
    // an error instead of silently keeping one of the two lists.
    if (!sets.emplace(m.key, std::move(*list)).second)
      return std::unexpected(json::duplicate_field(m.key, m.key_position));
  }
  return sets;
}

}  // namespace

std::string entry_key_hex(const CacheKeyBase& base) {
  std::string input;
  // The 3 is one terminator for each part.
  input.reserve(base.content_sha256.size() + base.report_path.size() + base.app_version.size() + 3);
  for (const std::string* part : {&base.content_sha256, &base.report_path, &base.app_version}) {
    input += *part;
    // The terminator keeps the borders between the parts in the hash. Without it "ab" followed by
    // "c" would give the same input as "a" followed by "bc".
    input.push_back('\0');
  }
  const crypto::Sha256Digest digest = crypto::sha256(input);
  return text::lower_hex(std::span(digest).first(16));
}

// The test runs one way only. An entry with set A fits a request with A and B, but an entry with A
// and B does not fit a request with A alone. An entry without sets fits every request.
bool entry_sets_within(const KeySets& entry_sets, const KeySets& request_sets) {
  for (const auto& [id, zips] : entry_sets) {
    auto it = request_sets.find(id);
    if (it == request_sets.end() || it->second != zips) return false;
  }
  return true;
}

bool entry_matches_key(const EntryMeta& meta, const CacheKeyBase& base, const KeySets& sets) {
  // The base includes the application version, so a viewer generated by another version never
  // matches, whatever its sets are.
  return meta.key.base == base && entry_sets_within(meta.key.sets, sets);
}

std::unique_ptr<state_files::JsonStateFile> entry_json_path(const fs::path& cache_dir,
                                                            std::string_view name) {
  return state_files::json_file_new(cache_dir / fs::path(name) / fs::path(entry_file_name));
}

std::expected<std::optional<EntryMeta>, state_files::StateFileError> read_entry_meta_file(
    const state_files::JsonStateFile& file) {
  // `read_json` takes no rules argument, so the overloads below name `meta_rules` again for their
  // own fields.
  return state_files::read_json_state_file<EntryMeta>(
      file, [](const json::Value& v) { return json::read_value<EntryMeta>(v, meta_rules); });
}

std::expected<void, state_files::StateFileError> write_entry_meta_file(const state_files::JsonStateFile& file,
                                                                       const EntryMeta& meta) {
  // The whole record is written, so a caller that changes one field must pass the others along as
  // they were read.
  return file.save(write_json(meta));
}

// ---------------------------------------------------------------------------------------------------------
// JSON form

std::expected<CacheKeyBase, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<CacheKeyBase>) {
  CacheKeyBase b;
  // The fields go into a local record that is returned only on success, so a failed read never
  // hands out a half-filled base.
  auto done = json::RecordReader(v, "CacheKeyBase", meta_rules)
                  .required("content_sha256", b.content_sha256)
                  .required("report_path", b.report_path)
                  .required("app_version", b.app_version)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return b;
}

std::expected<CacheKey, json::ReadError> read_json(const json::Value& v, std::type_identity<CacheKey>) {
  CacheKey k;
  auto done = json::RecordReader(v, "CacheKey", meta_rules)
                  .required("base", k.base)
                  .custom("sets", json::Presence::required,
                          [&k](const json::Value& s) -> std::optional<json::ReadError> {
                            // The callback reports the other way round from `read_key_sets`: an
                            // empty optional means success and a value is the error. It writes to
                            // `k` by reference, which is still in scope when the chain finishes.
                            auto sets = read_key_sets(s);
                            if (!sets) return std::move(sets.error());
                            k.sets = std::move(*sets);
                            return std::nullopt;
                          })
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return k;
}

std::expected<EntryMeta, json::ReadError> read_json(const json::Value& v, std::type_identity<EntryMeta>) {
  EntryMeta m;
  // An entry without a title or completeness is still readable and comes out with an empty title
  // and `Complete`. The other three fields have no usable default, so their absence fails the
  // read.
  auto done = json::RecordReader(v, "EntryMeta", meta_rules)
                  .required("key", m.key)
                  .defaulted("title", m.title)
                  .defaulted("completeness", m.completeness)
                  .required("last_opened", m.last_opened)
                  .required("size", m.size)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

// These names must stay equal to those in the reader. All three are required there, so renaming
// one on this side alone would make newly written entries unreadable.
json::Value write_json(const CacheKeyBase& base) {
  return json::ObjectBuilder()
      .add("content_sha256", base.content_sha256)
      .add("report_path", base.report_path)
      .add("app_version", base.app_version)
      .build();
}

json::Value write_json(const CacheKey& key) {
  // Starting from an object matters for a key without sets: it is written as an empty object,
  // which the reader accepts, while a missing "sets" would be refused. The map's order makes equal
  // keys list their sets in the same order.
  json::Value sets = json::Value::object();
  for (const auto& [id, zips] : key.sets) sets.add(id, json::to_value(zips));
  return json::ObjectBuilder().add("base", key.base).add_value("sets", std::move(sets)).build();
}

// Title and completeness are written even when they hold their defaults, so a stored entry does
// not depend on what the reader would fill in.
json::Value write_json(const EntryMeta& meta) {
  return json::ObjectBuilder()
      .add("key", meta.key)
      .add("title", meta.title)
      .add("completeness", meta.completeness)
      .add("last_opened", meta.last_opened)
      .add("size", meta.size)
      .build();
}

}  // namespace qen::viewer_cache
