/*
 * Turns the two state files into one in-memory state and back. Loading separates files that cannot
 * be read, which abort it, from unusable content, which is dropped and flagged so that a refresh
 * can continue. Saving wraps the manifest in Base64 so that its exact signed bytes survive the
 * JSON text. Merging then lays this process's last choice over what was loaded.
 */
#include "core/manifest/store.h"

#include <functional>
#include <vector>

#include "core/manifest/minisign.h"
#include "crypto/base64.h"
#include "state_files/string_list_file.h"

namespace qen::manifest {

using state_files::StateFileError;

// The member names must match those in `deserialize_stored_pair`, or a saved file would be refused
// at the next load.
json::Value write_signed_envelope(const StoredPair& pair) {
  json::Value v = json::Value::object();
  v.add("manifest_base64", json::Value::string(pair.manifest_base64));
  v.add("signature", json::Value::string(pair.signature));
  return v;
}

std::expected<StoredPair, json::ReadError> deserialize_stored_pair(const json::Value& value) {
  std::optional<std::string> manifest_base64;
  std::optional<std::string> signature;
  auto done = json::RecordReader(value, "StoredPair", json::lenient_document_rules)
                  .required("manifest_base64", manifest_base64)
                  .required("signature", signature)
                  .finish();
  // Both members are required, so the optionals are dereferenced only once this check has passed.
  if (!done) return std::unexpected(std::move(done.error()));
  return StoredPair{std::move(*manifest_base64), std::move(*signature)};
}

ManifestStore manifest_store_new(const std::filesystem::path& manifest_dir) {
  return ManifestStore(state_files::json_file_new(manifest_dir / kStoredManifestFile),
                       state_files::json_file_new(manifest_dir / kRatchetFile));
}

std::expected<StoredManifestState, StateFileError> load_stored_manifest(const ManifestStore& store) {
  StoredManifestState state;

  const std::function<std::expected<StoredPair, json::ReadError>(const json::Value&)> reader =
      deserialize_stored_pair;
  auto pair = state_files::read_json_state_file<StoredPair>(store.pair_file(), reader);
  std::optional<StoredPair> stored_pair;
  if (pair) {
    // A missing file arrives as a success that holds nothing, so it leaves `stored_pair` empty
    // without counting as damage.
    stored_pair = std::move(*pair);
  } else if (pair.error().is_io()) {
    // Treating an unreadable file as absent would let the next save overwrite content that may be
    // intact.
    return std::unexpected(std::move(pair.error()));
  } else {
    state.store_damaged = true;
  }

  auto ratchet = state_files::read_string_list_file(store.ratchet_file().path());
  if (ratchet) {
    // The outer test is for success, the inner one for presence. The set sorts and drops repeats,
    // so a list b, a, b loads as a, b.
    if (*ratchet) state.revoked.insert((*ratchet)->begin(), (*ratchet)->end());
  } else if (ratchet.error().is_io()) {
    return std::unexpected(std::move(ratchet.error()));
  } else {
    state.store_damaged = true;
  }

  if (stored_pair) {
    // Sound JSON with bad Base64 also counts as damage: `stored` stays empty, but the revoked ids
    // read above are kept.
    if (auto bytes = crypto::decode_base64_canonical(stored_pair->manifest_base64)) {
      state.stored = ManifestCandidate{std::move(*bytes), std::move(stored_pair->signature)};
    } else {
      state.store_damaged = true;
    }
  }
  return state;
}

std::expected<void, StateFileError> save_stored_manifest(const ManifestStore& store,
                                                         const ManifestCandidate& candidate,
                                                         const RevokedKeys& revoked) {
  const StoredPair pair{crypto::encode_base64(candidate.bytes), candidate.signature};
  // If the ratchet write fails after this one succeeds, the new pair is already on disk. The
  // caller then marks its choice as not persisted, and the ids the file lacks come back through
  // the merge.
  if (auto w = state_files::write_json_state_file_locked(store.pair_file(), write_signed_envelope(pair));
      !w) {
    return w;
  }
  const std::vector<std::string> list(revoked.begin(), revoked.end());
  return state_files::write_string_list_file_locked(store.ratchet_file(), list);
}

MergedStore merge_stored_manifest(const StoredManifestState& loaded,
                                  const std::optional<LastChoice>& last_choice) {
  if (!last_choice) return MergedStore{loaded.stored, loaded.revoked};
  MergedStore merged;
  // A persisted choice defers to the disk even when the file has since vanished, which leaves no
  // stored candidate. An unpersisted one replaces the disk's older manifest.
  merged.stored =
      last_choice->persisted ? loaded.stored : std::optional<ManifestCandidate>(last_choice->candidate);
  merged.revoked = loaded.revoked;
  // A union can only add: disk {a} and memory {a, b} give {a, b}, so an id known to either side
  // stays revoked.
  merged.revoked.insert(last_choice->revoked.begin(), last_choice->revoked.end());
  return merged;
}

}  // namespace qen::manifest
