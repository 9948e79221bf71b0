#pragma once
// The manifest store: the last chosen signed manifest ("manifest.signed.json") and the key ratchet, the
// revoked key ids ("ratchet.json"), in the "manifest" directory of the roaming data root. Both go through
// the JSON state-file helper (temporary sibling, flush, rename). The stored manifest is never trusted for
// being on disk: the refresh verifies it at every load.
//
// All calls block and are made only by `refresh_manifest`, under the manifest service's lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "core/manifest/trust.h"
#include "state_files/json_state_file.h"

namespace qen::manifest {

inline constexpr std::string_view kStoredManifestFile = "manifest.signed.json";
inline constexpr std::string_view kRatchetFile = "ratchet.json";

// Revoked key ids (`ManifestKey::id`), in byte order.
using RevokedKeys = std::set<std::string>;

// "manifest.signed.json": {"manifest_base64": ..., "signature": ...}.
struct StoredPair {
  std::string manifest_base64;  // the document bytes as signed, standard Base64 with padding
  std::string signature;        // the signature text as received
  friend bool operator==(const StoredPair&, const StoredPair&) = default;
};

// The object with "manifest_base64" then "signature".
json::Value write_signed_envelope(const StoredPair& pair);
// Other members are ignored; a missing, repeated or non-string member refuses it ("struct StoredPair").
std::expected<StoredPair, json::ReadError> deserialize_stored_pair(const json::Value& value);

class ManifestStore {
 public:
  const state_files::JsonStateFile& pair_file() const { return *pair_; }
  const state_files::JsonStateFile& ratchet_file() const { return *ratchet_; }

 private:
  friend ManifestStore manifest_store_new(const std::filesystem::path& manifest_dir);
  ManifestStore(std::unique_ptr<state_files::JsonStateFile> pair,
                std::unique_ptr<state_files::JsonStateFile> ratchet)
      : pair_(std::move(pair)), ratchet_(std::move(ratchet)) {}
  std::unique_ptr<state_files::JsonStateFile> pair_;
  std::unique_ptr<state_files::JsonStateFile> ratchet_;
};

// The store over `manifest_dir`; touches no file.
ManifestStore manifest_store_new(const std::filesystem::path& manifest_dir);

struct StoredManifestState {
  std::optional<ManifestCandidate> stored;
  RevokedKeys revoked;
  // A file was present but invalid (or its Base64 was): the next refresh rewrites both.
  bool store_damaged = false;
};

// Reads both files. A missing file is absent / empty; an invalid one too, with `store_damaged`; a file
// that cannot be read fails the whole load with Io.
std::expected<StoredManifestState, state_files::StateFileError> load_stored_manifest(
    const ManifestStore& store);

// Writes the pair, then the ratchet (ascending, no repeats); the first failure is returned and a failed
// pair write leaves the ratchet untouched.
std::expected<void, state_files::StateFileError> save_stored_manifest(const ManifestStore& store,
                                                                      const ManifestCandidate& candidate,
                                                                      const RevokedKeys& revoked);

// The manifest service's record of its last successful choice in this process.
struct LastChoice {
  ManifestCandidate candidate;
  RevokedKeys revoked;
  bool persisted = false;  // no write was needed, or the write succeeded
};

struct MergedStore {
  std::optional<ManifestCandidate> stored;
  RevokedKeys revoked;
};

// What to offer as the stored candidate and which keys are revoked: the disk's view on the first
// refresh; the in-memory choice while it could not be written; revocations from memory and disk united.
MergedStore merge_stored_manifest(const StoredManifestState& loaded,
                                  const std::optional<LastChoice>& last_choice);

}  // namespace qen::manifest
