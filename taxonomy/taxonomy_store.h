#pragma once
// The taxonomy package store: "taxonomies" under the local data root, with
//   zips/     one file per package, "<sha256>.zip" (the manifest's SHA-256 in lower case);
//   fetched/  the cache directory of the discovery fetch loop, which the generator reads.
//
// The packages on disk are the store's whole state. A package file only ever appears by the atomic rename
// of a verified download, so a package path holds nothing, an older complete package or the new one.
// Nothing here deletes packages (the storage commands do).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "contracts/core/patterns.h"
#include "contracts/records/manifest.h"
#include "egress/fetcher/fetch_error.h"
#include "egress/fetcher/fetcher.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/task.h"

namespace qen::taxonomy {

class TaxonomyStore {
 public:
  // `root` is the "taxonomies" directory itself.
  explicit TaxonomyStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path zips_dir() const { return root_ / "zips"; }
  // The generator's cache directory.
  std::filesystem::path fetched_dir() const { return root_ / "fetched"; }

 private:
  std::filesystem::path root_;
};

// The store under a local data root: <root>/taxonomies.
inline TaxonomyStore taxonomy_store_at(const std::filesystem::path& local_data_root) {
  return TaxonomyStore(local_data_root / "taxonomies");
}

// The failure of making a set's packages present.
class TaxonomyStoreError {
 public:
  enum class Kind : std::uint8_t {
    DiskFull = 0,    // "the disk is full"
    Download = 1,    // "could not download a zip of set {set} from {host}"; the fetch error is the source
    InvalidZip = 2,  // "set {set} has a zip with an invalid url or sha256"
    Io = 3,          // "could not read or write the taxonomy store"
  };

  static TaxonomyStoreError disk_full() { return TaxonomyStoreError(Kind::DiskFull); }
  static TaxonomyStoreError download(contracts::SetId set, std::string host, fetcher::FetchError source);
  static TaxonomyStoreError invalid_zip(contracts::SetId set);
  static TaxonomyStoreError io(std::error_code error);

  Kind kind() const { return kind_; }
  // Download and InvalidZip: the set; nothing otherwise.
  const contracts::SetId* set() const { return set_ ? &*set_ : nullptr; }
  // Download: the host of the package's URL; empty otherwise.
  const std::string& host() const { return host_; }
  // Download: why.
  const fetcher::FetchError* source() const { return source_ ? &*source_ : nullptr; }
  // Io: the I/O error.
  std::error_code io_error() const { return io_; }

  // The display text.
  std::string message() const;
  // `DiskFull`, `Download { set: SetId("x"), host: "h", source: Status(503) }`, `InvalidZip(SetId("x"))`,
  // `Io(<the I/O error's text>)`.
  std::string debug() const;

 private:
  explicit TaxonomyStoreError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<contracts::SetId> set_;
  std::string host_;
  std::optional<fetcher::FetchError> source_;
  std::error_code io_;
};

// The display texts of the store's errors (the same as `message()`).
std::string fmt_taxonomy_store_error(const TaxonomyStoreError& error);

// Creates "zips" and "fetched" (and the root) when they are missing. Blocking.
std::expected<void, TaxonomyStoreError> init_taxonomy_store(const TaxonomyStore& store);

// <root>/zips/<lower-case sha256>.zip
std::filesystem::path taxonomy_zip_path(const TaxonomyStore& store, const contracts::TaxonomyZip& zip);

// The time one package may take in all: max(size / 10240, 300) whole seconds (integer division), so a
// package gets at least five minutes and about 10 KiB/s.
std::chrono::seconds taxonomy_download_time_limit(std::uint64_t size);

// Every wait of a package download (the response head, each body chunk) lasts at most this.
inline constexpr std::chrono::seconds kPackageWaitLimit{60};

// True only when the path itself (not followed if it is a link) is a regular file of exactly `size` bytes.
// Any failure to look gives false. Blocking.
bool zip_present_with_size(const std::filesystem::path& path, std::uint64_t size);

// The package paths of the sets, or why not; the outer error is the job's cancellation.
using EnsureSetZipsResult =
    std::expected<std::expected<std::vector<std::filesystem::path>, TaxonomyStoreError>, runtime::Cancelled>;

// Makes every package of `sets` present, in order (sets, then packages within a set), downloading the
// missing ones from any host (the job's host policy is not asked) and verifying size and SHA-256 while they
// stream. A present package of the listed size is used as it is, its content not hashed again. The result
// lists one path per listed package in the same order (a package listed twice is listed twice). The first
// failure ends the operation; packages fetched before it stay and count as present next time. Once
// `cancel` fires the work is dropped at its current wait (a partial download goes with its temporary file).
// The store and the sets must outlive the operation.
runtime::Task<EnsureSetZipsResult> ensure_set_zips(const TaxonomyStore& store, fetcher::Fetcher fetcher,
                                                   std::vector<const contracts::TaxonomySet*> sets,
                                                   runtime::CancellationToken cancel);

}  // namespace qen::taxonomy
