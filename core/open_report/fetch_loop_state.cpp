/*
 * Keeps the records that tell the fetch loop what to skip, what to report and what to delete, and
 * decides where in the cache a resource may be written. The loop asks the attempted and fetched
 * records before each request and updates them afterwards, while collect_entries derives from both
 * what is left. resolve_cache_path is separate from the state: it checks a cache path as text,
 * then against the real directories, and creates the parent on the way. The file functions block
 * and belong on the blocking pool.
 */
#include "core/open_report/fetch_loop_state.h"

#include <algorithm>
#include <system_error>

#include "egress/host_check.h"
#include "url/url.h"

namespace qen::open_report {

namespace fs = std::filesystem;

bool fetch_was_attempted(const FetchLoopState& state, std::string_view url) {
  return state.attempted.contains(url);
}

bool is_already_fetched(const FetchLoopState& state, std::string_view url) {
  return state.fetched.contains(url);
}

void record_fetched_resource(FetchLoopState& state, std::string url, fs::path file) {
  state.fetched.insert_or_assign(std::move(url), std::move(file));
}

void mark_resource_missing(FetchLoopState& state, std::string url) { state.missing.insert(std::move(url)); }

std::expected<void, OpenError> mark_fetch_attempted(FetchLoopState& state, std::string url) {
  state.attempted.insert(std::move(url));
  // The hundredth distinct URL passes and the next one fails, though it stays in the set. Marking
  // a known URL again leaves the size unchanged.
  if (state.attempted.size() > kAttemptedUrlLimit) return std::unexpected(open_error::FetchLimit{});
  return {};
}

std::vector<contracts::MissingResource> collect_entries(
    const FetchLoopState& state, const std::vector<contracts::MissingResource>& resources) {
  std::vector<contracts::MissingResource> left;
  for (const auto& r : resources) {
    if (!is_already_fetched(state, r.url) && !fetch_was_attempted(state, r.url)) left.push_back(r);
  }
  return left;
}

void remove_fetched_files(const FetchedFiles& files) {
  for (const auto& [url, file] : files) {
    std::error_code ignored;
    // An error on one file, such as one already gone, must not keep the others from being deleted.
    fs::remove(file, ignored);
  }
}

void delete_fetched_files(FetchLoopState& state) {
  const FetchedFiles files = std::exchange(state.fetched, {});
  remove_fetched_files(files);
}

namespace {

// True when `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // Compares whole path parts, not characters: /a/cache/x lies inside /a/cache, but /a/cache2/x
  // does not, although its text begins the same way.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

std::unexpected<OpenError> unsafe() { return std::unexpected(OpenError(open_error::UnsafeCachePath{})); }

std::unexpected<OpenError> io(std::error_code ec) { return std::unexpected(io_failure(ec)); }

}  // namespace

std::expected<fs::path, OpenError> resolve_cache_path(const fs::path& cache_dir,
                                                      std::string_view cache_path) {
  // Only ordinary names, at least one, the last one a file name.
  if (cache_path.empty() || cache_path.find('\0') != std::string_view::npos) return unsafe();
  const fs::path relative(cache_path);
  // A trailing separator, as in "a/b/", leaves no file name and is rejected here.
  if (relative.has_root_path() || !relative.has_filename()) return unsafe();
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") return unsafe();
  }
  const fs::path candidate = cache_dir / relative;
  const fs::path parent = candidate.parent_path();

  std::error_code ec;
  // The cache directory must exist already; it is not created here, and its absence is an I/O
  // error.
  const fs::path root = fs::canonical(cache_dir, ec);
  if (ec) return io(ec);

  // Before anything is created: the nearest ancestor that exists must lie inside.
  fs::path existing = parent;
  // Climbs from the parent to the first thing that exists. For a/b/f with only a present, it stops
  // at a. The status call does not follow links, so a dangling link stops the climb as well and
  // then fails in canonical.
  while (fs::symlink_status(existing, ec).type() == fs::file_type::not_found) {
    if (existing == cache_dir) break;
    existing = existing.parent_path();
  }
  const fs::path existing_real = fs::canonical(existing, ec);
  if (ec) return io(ec);
  if (!inside(existing_real, root)) return unsafe();

  // Must come after the first check, or directories could be created outside the cache through an
  // existing link.
  fs::create_directories(parent, ec);
  if (ec) return io(ec);
  // After creating: a link that appeared on the way must not lead outside either.
  const fs::path parent_real = fs::canonical(parent, ec);
  if (ec) return io(ec);
  if (!inside(parent_real, root)) return unsafe();
  // Only the parent has been resolved. Whether a file or link already stands at the final name is
  // for the caller to check, as destination_of does.
  return candidate;
}

bool url_host_in_set(const FetchLoopState& state, std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  auto host = egress::check_url_host(*parsed);
  // The set is searched with the host as check_url_host returns it, so the hosts put in must have
  // that same form.
  return host && state.generation_hosts.contains(*host);
}

void extend_refused_hosts(FetchLoopState& state, const HostSet& hosts) {
  // Hosts are only added; those from earlier calls stay.
  state.generation_hosts.insert(hosts.begin(), hosts.end());
}

MissingSummary job_inputs_from_slice(const std::vector<contracts::MissingResource>& resources) {
  MissingSummary summary;
  // Counts list entries, while the URLs form a set: three resources, two of them with the same
  // URL, give a count of 3 and two URLs.
  summary.count = resources.size();
  for (const auto& r : resources) {
    if (auto parsed = url::parse(r.url); parsed && parsed->has_host() && !parsed->hostname().empty())
      summary.hosts.insert(parsed->hostname());
    // Added even when the URL does not parse, so a resource without a host still shows up.
    summary.urls.insert(r.url);
  }
  return summary;
}

}  // namespace qen::open_report
