/*
 * Brings the packages of taxonomy sets onto disk and turns a failure into a TaxonomyStoreError. A
 * package's path comes from its SHA-256; a look at that path decides whether the file is used as
 * it stands or fetched, and a fetched body is streamed to the same path, one package after
 * another. ensure_all does this work and ensure_set_zips races it against the cancellation token.
 * A cancelled job and a store failure stay apart: the first is the outer error, the second sits
 * inside the outer value. The store's directories are created in init_taxonomy_store, so it
 * belongs before the first download.
 */
#include "taxonomy/taxonomy_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/os/files.h"
#include "platform/runtime/runtime.h"
#include "text/ascii.h"
#include "url/url.h"

namespace qen::taxonomy {

namespace fs = std::filesystem;

// message() and debug() dereference the set and the source by kind alone, without a check, so the
// factory of a kind must fill every field that its texts use.
TaxonomyStoreError TaxonomyStoreError::download(contracts::SetId set, std::string host,
                                                fetcher::FetchError source) {
  TaxonomyStoreError e(Kind::Download);
  e.set_.emplace(std::move(set));
  e.host_ = std::move(host);
  e.source_.emplace(std::move(source));
  return e;
}

TaxonomyStoreError TaxonomyStoreError::invalid_zip(contracts::SetId set) {
  TaxonomyStoreError e(Kind::InvalidZip);
  e.set_.emplace(std::move(set));
  return e;
}

TaxonomyStoreError TaxonomyStoreError::io(std::error_code error) {
  TaxonomyStoreError e(Kind::Io);
  e.io_ = error;
  return e;
}

std::string TaxonomyStoreError::message() const {
  switch (kind_) {
    case Kind::DiskFull:
      return "the disk is full";
    case Kind::Download:
      return "could not download a zip of set " + set_->str() + " from " + host_;
    case Kind::InvalidZip:
      return "set " + set_->str() + " has a zip with an invalid url or sha256";
    case Kind::Io:
      break;
  }
  return "could not read or write the taxonomy store";
}

std::string TaxonomyStoreError::debug() const {
  const auto set_debug = [this] { return "SetId(\"" + set_->str() + "\")"; };
  switch (kind_) {
    case Kind::DiskFull:
      return "DiskFull";
    case Kind::Download:
      return "Download { set: " + set_debug() + ", host: \"" + host_ + "\", source: " + source_->debug() +
             " }";
    case Kind::InvalidZip:
      return "InvalidZip(" + set_debug() + ")";
    case Kind::Io:
      break;
  }
  return "Io(" + io_.message() + ")";
}

std::string fmt_taxonomy_store_error(const TaxonomyStoreError& error) { return error.message(); }

std::expected<void, TaxonomyStoreError> init_taxonomy_store(const TaxonomyStore& store) {
  // create_directories also makes the missing root and reports no error for a directory that
  // already exists, so a repeated call succeeds. The first failure returns at once and leaves a
  // directory made before it in place.
  for (const fs::path& dir : {store.zips_dir(), store.fetched_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      if (os::is_disk_full_error(ec)) return std::unexpected(TaxonomyStoreError::disk_full());
      return std::unexpected(TaxonomyStoreError::io(ec));
    }
  }
  return {};
}

fs::path taxonomy_zip_path(const TaxonomyStore& store, const contracts::TaxonomyZip& zip) {
  // Lower case gives one digest one file name however the manifest writes it, so sets that list
  // the same package share its file.
  return store.zips_dir() / (text::ascii_lower(zip.sha256.str()) + ".zip");
}

std::chrono::seconds taxonomy_download_time_limit(std::uint64_t size) {
  // 1 MiB divides to 102 and is raised to 300 seconds; 100 MiB gives 10,240. The floor stops
  // mattering from 3,082,240 bytes, which give 301.
  const std::uint64_t seconds = std::max<std::uint64_t>(size / 10240, 300);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

bool zip_present_with_size(const fs::path& path, std::uint64_t size) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

namespace {

// The work's own result: the paths, a store error, or nothing when the job's token fired.
using Work = std::expected<std::vector<fs::path>, std::optional<TaxonomyStoreError>>;

// A full disk can surface as a fetch error, because the body is written while it arrives. It is
// reported as its own kind, without set or host, since another host would not help.
TaxonomyStoreError download_failure(const contracts::SetId& set, const url::Url& url,
                                    fetcher::FetchError error) {
  if (auto io = error.io_error(); io && os::is_disk_full_error(*io)) return TaxonomyStoreError::disk_full();
  return TaxonomyStoreError::download(set, url.hostname(), std::move(error));
}

runtime::Task<Work> ensure_all(const TaxonomyStore& store, fetcher::Fetcher fetcher,
                               std::vector<const contracts::TaxonomySet*> sets,
                               runtime::CancellationToken cancel) {
  std::vector<fs::path> paths;
  for (const contracts::TaxonomySet* set : sets) {
    for (const contracts::TaxonomyZip& zip : set->zips) {
      fs::path path = taxonomy_zip_path(store, zip);
      // The lambda holds copies of the path and size, so it does not depend on this coroutine's
      // frame, which a cancellation may drop during the wait.
      auto look = [path, size = zip.size] { return zip_present_with_size(path, size); };
      const bool present = co_await runtime::run_blocking(std::move(look));
      // Each wait is followed by this check before its result is looked at, so a job cancelled
      // meanwhile ends as cancelled even when the step failed. The empty optional carries that
      // meaning.
      if (cancel.is_cancelled()) co_return std::unexpected(std::nullopt);
      if (present) {
        paths.push_back(std::move(path));
        continue;
      }

      // Reached for missing packages alone: the URL of a present one is not parsed. The pin joins
      // the digest with the listed size, so the body is held to both.
      auto url = url::parse(zip.url.str());
      auto pin = fetcher::parse_sha256_hex(zip.sha256.str(), zip.size);
      if (!url || !url->has_host() || url->hostname().empty() || !pin)
        co_return std::unexpected(TaxonomyStoreError::invalid_zip(set->id));

      auto split = [path] { return fetcher::split_parent_and_name(path); };
      auto target = co_await runtime::run_blocking(std::move(split));
      if (cancel.is_cancelled()) co_return std::unexpected(std::nullopt);
      // No request has been sent yet, but a target that cannot be prepared is still reported as a
      // failed download from this host, or as a full disk.
      if (!target) co_return std::unexpected(download_failure(set->id, *url, target.error()));

      // The same clock goes to the fetch and to the body download, so the total limit covers both
      // together and does not start again once the response head has arrived.
      const auto clock = fetcher::FetchClock::per_wait_within_total(kPackageWaitLimit,
                                                                    taxonomy_download_time_limit(zip.size));
      auto fetching = fetcher::fetch_with_clock(fetcher, fetcher::AdmitPolicy::any_host(), *url, clock,
                                                egress::NetLogPurpose::Taxonomy);
      auto fetched = co_await std::move(fetching);
      if (cancel.is_cancelled()) co_return std::unexpected(std::nullopt);
      if (!fetched) co_return std::unexpected(download_failure(set->id, *url, fetched.error()));

      auto downloading =
          fetcher::download_body_to_file(std::move(fetched->response), std::move(fetched->admission),
                                         fetcher::body_hasher_new(*pin), clock, std::move(*target));
      auto bytes = co_await std::move(downloading);
      if (cancel.is_cancelled()) co_return std::unexpected(std::nullopt);
      if (!bytes) co_return std::unexpected(download_failure(set->id, *url, bytes.error()));
      paths.push_back(std::move(path));
    }
  }
  co_return paths;
}

}  // namespace

runtime::Task<EnsureSetZipsResult> ensure_set_zips(const TaxonomyStore& store, fetcher::Fetcher fetcher,
                                                   std::vector<const contracts::TaxonomySet*> sets,
                                                   runtime::CancellationToken cancel) {
  // The token is copied into the work and also given to the race: the race ends a pending wait,
  // and the checks inside ensure_all catch a token that fired just as a wait finished.
  auto work = ensure_all(store, std::move(fetcher), std::move(sets), cancel);
  auto raced = co_await runtime::race_cancel(cancel, std::move(work));
  using Paths = std::expected<std::vector<fs::path>, TaxonomyStoreError>;
  if (!raced) co_return std::unexpected(runtime::Cancelled{});
  Work& done = *raced;
  if (done) co_return Paths(std::move(*done));
  // The second way to be cancelled: the work ran to its end but returned the empty optional.
  // Testing it here also makes the dereference below valid.
  if (!done.error()) co_return std::unexpected(runtime::Cancelled{});
  co_return Paths(std::unexpect, std::move(*done.error()));
}

}  // namespace qen::taxonomy
