/*
 * Keeps one downloaded update on disk as a set of small files whose "version" file decides whether
 * the rest counts. Staging removes that file first and writes it last; loading treats a set
 * without it as unfinished and clears it. Loading also verifies the package again before handing
 * out its path. The attempt count belongs to the staged update and goes with it, while the
 * abandoned version is kept apart and outlives both. The functions share state only through the
 * directory, so callers must keep changes from overlapping.
 */
#include "updates/pending_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "contracts/json/utf8.h"
#include "egress/fetcher/fetcher.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace qen::updates {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Removes a file; one that does not exist counts as removed.
std::expected<void, std::error_code> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> create_dirs(const fs::path& dir) { return os::create_private_dirs(dir); }

// Surrounding white space is accepted, so "1.2.0" followed by a line end still reads. Damaged
// bytes and an invalid version both give none, without telling the caller which it was.
std::optional<manifest::AppVersion> version_of(std::string_view bytes) {
  if (!json::is_valid_utf8(bytes)) return std::nullopt;
  auto v = manifest::app_version_from_str(json::trim_unicode_white_space(bytes));
  if (!v) return std::nullopt;
  return *v;
}

// Accepts "+3" and "007", but not "", "+" or "-1".
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is;
    // "4294967296" is refused at its last digit.
    if (n > kExhaustedAttempts) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_file_if_present(const fs::path& path) {
  // A symbolic link at the final name makes the open fail, and that is returned as an error, not
  // as an absent file.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(last_error());
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::error_code> write_file_synced(const fs::path& path, std::string_view content) {
  auto sibling = os::TempSibling::create_named(path, ".tmp");
  if (!sibling) return std::unexpected(sibling.error());
  if (auto w = sibling->write_all(content); !w) return w;
  return sibling->commit();
}

std::expected<void, std::error_code> stage_pending_update(const fs::path& dir, const fs::path& downloaded,
                                                          std::string_view signature,
                                                          const manifest::AppVersion& version) {
  if (auto made = create_dirs(dir); !made) return made;
  // No committed update while the files change.
  if (auto r = remove_file(dir / kPendingVersionFile); !r) return r;
  // A newly staged update starts again from zero attempts; a count left from the previous one
  // would be charged to it.
  if (auto r = remove_file(dir / kPendingAttemptsFile); !r) return r;
  // A package already under its final name needs no move.
  if (downloaded != dir / kPendingPackageFile) {
    if (::rename(downloaded.c_str(), (dir / kPendingPackageFile).c_str()) != 0) return std::unexpected(last_error());
  }
  // This write also flushes the directory, which makes the package's rename durable before the
  // commit marker is written.
  if (auto r = write_file_synced(dir / kPendingSignatureFile, signature); !r) return r;
  // The commit marker: "version.tmp" renamed to "version", then the directory flushed.
  return write_file_synced(dir / kPendingVersionFile, version.text());
}

std::expected<std::optional<manifest::AppVersion>, std::error_code> read_pending_version(const fs::path& dir) {
  auto bytes = read_file_if_present(dir / kPendingVersionFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<manifest::AppVersion>{};
  return version_of(**bytes);
}

std::expected<std::optional<StagedUpdate>, UpdateError> load_pending_update(const fs::path& dir,
                                                                           const manifest::AppVersion& running,
                                                                           const UpdaterKey& key) {
  using Result = std::expected<std::optional<StagedUpdate>, UpdateError>;
  // Turns a failed clearing into an error, so "none" is reported only when the files are really
  // gone.
  auto clear_and_none = [&]() -> Result {
    if (auto c = clear_pending_update(dir); !c) return std::unexpected(UpdateError::pending_store(c.error()));
    return std::optional<StagedUpdate>{};
  };

  auto version = read_pending_version(dir);
  if (!version) return std::unexpected(UpdateError::pending_store(version.error()));
  // Covers a missing marker and an unreadable one alike, so whatever an interrupted staging left
  // is removed here.
  if (!*version) return clear_and_none();

  const fs::path package = dir / kPendingPackageFile;
  struct stat st{};
  // lstat does not follow links, so a link in place of the package fails the regular-file test
  // below and the store is cleared. Errors other than a missing file leave the store as it is.
  if (::lstat(package.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(UpdateError::pending_store(last_error()));
    return clear_and_none();
  }
  if (!S_ISREG(st.st_mode)) return clear_and_none();

  auto signature = read_file_if_present(dir / kPendingSignatureFile);
  if (!signature) return std::unexpected(UpdateError::pending_store(signature.error()));
  if (!*signature || !json::is_valid_utf8(**signature)) return clear_and_none();

  // An update that is not newer than the running version has been installed (or is stale): its files go.
  if (**version <= running) return clear_and_none();

  // Reached only for a newer version: with 1.2.0 running, a staged 1.2.0 or 1.1.9 has been cleared
  // already, without the cost of verification.
  auto verified = verify_update_package_file(key, package, **signature, (*version)->text());
  if (!verified) {
    // Failing to read the package says nothing about its content, so the files stay and a later
    // load can try again.
    if (verified.error().kind() == PackageVerifyError::Kind::Io) {
      return std::unexpected(UpdateError::pending_store(verified.error().io_error()));
    }
    // The signature error is returned even if clearing fails; the flag tells the caller whether
    // the files are gone.
    const bool removed = clear_pending_update(dir).has_value();
    return std::unexpected(UpdateError::pending_signature(removed));
  }
  return std::optional<StagedUpdate>(StagedUpdate{package, **version});
}

std::expected<std::uint32_t, std::error_code> read_attempts(const fs::path& dir) {
  auto bytes = read_file_if_present(dir / kPendingAttemptsFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return 0u;
  // A damaged count reads as the highest value rather than 0, so corruption cannot give an update
  // fresh attempts.
  if (!json::is_valid_utf8(**bytes)) return kExhaustedAttempts;
  return parse_count(json::trim_unicode_white_space(**bytes)).value_or(kExhaustedAttempts);
}

// The new count is on disk before it is returned, so an attempt made afterwards stays counted even
// if the process dies during it.
std::expected<std::uint32_t, std::error_code> record_install_attempt(const fs::path& dir) {
  auto n = read_attempts(dir);
  if (!n) return n;
  // Adding one to 4294967295 would wrap to 0 and restart the count. A stored 2 becomes 3; a
  // damaged file is rewritten as 4294967295.
  const std::uint32_t next = *n == kExhaustedAttempts ? kExhaustedAttempts : *n + 1;
  if (auto w = write_file_synced(dir / kPendingAttemptsFile, std::to_string(next)); !w) {
    return std::unexpected(w.error());
  }
  return next;
}

std::expected<void, std::error_code> mark_update_abandoned(const fs::path& dir, const manifest::AppVersion& version) {
  if (auto made = create_dirs(dir); !made) return made;
  // Recorded before clearing: a process killed in between still leaves the version marked. In the
  // reverse order the files could be gone with no record of why.
  if (auto w = write_file_synced(dir / kPendingAbandonedFile, version.text()); !w) return w;
  return clear_pending_update(dir);
}

std::expected<void, std::error_code> clear_pending_update(const fs::path& dir) {
  // The commit marker goes first. If a later removal fails, what remains is uncommitted, and the
  // next load clears it.
  for (std::string_view name : {kPendingVersionFile, std::string_view("version.tmp"), kPendingPackageFile,
                                kPendingSignatureFile, kPendingAttemptsFile, std::string_view("package.sig.tmp"),
                                std::string_view("attempts.tmp")}) {
    if (auto r = remove_file(dir / name); !r) return r;
  }
  return clear_download_leftovers(dir);
}

std::expected<void, std::error_code> clear_download_leftovers(const fs::path& dir) {
  if (auto r = remove_file(dir / kPendingDownloadFile); !r) return r;
  // Temporary files of a download that was killed before it could remove them.
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Without a directory there is nothing to remove, so clearing a store that was never used
    // succeeds.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ec);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(os::kDownloadTempPrefix)) stale.push_back(it->path());
  }
  // A failed increment also ends the loop, so this check tells an incomplete listing from a
  // finished one before anything found is deleted.
  if (ec) return std::unexpected(ec);
  for (const auto& path : stale) {
    if (auto r = remove_file(path); !r) return r;
  }
  return {};
}

std::expected<std::optional<manifest::AppVersion>, std::error_code> read_abandoned_version(const fs::path& dir) {
  auto bytes = read_file_if_present(dir / kPendingAbandonedFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<manifest::AppVersion>{};
  auto version = version_of(**bytes);
  if (!version) {
    // Removing the damaged file makes later reads find it absent; if the removal fails, the caller
    // gets that error instead of none.
    if (auto r = remove_file(dir / kPendingAbandonedFile); !r) return std::unexpected(r.error());
    return std::optional<manifest::AppVersion>{};
  }
  return version;
}

}  // namespace qen::updates
