#pragma once
// The pending-update store: at most one downloaded and verified update between its download and its
// installation, the count of its install attempts and the version given up after too many. A directory of
// small plain files (not JSON), "pending" inside the roaming root's "updates":
//
//   "version"      the staged version ("1.2.0", no line end): the commit marker, written last
//   "package.bin"  the package exactly as downloaded
//   "package.sig"  its signature text as the feed gives it (Base64 of a minisign signature)
//   "attempts"     install attempts of the staged version, decimal
//   "abandoned"    the version given up, same form as "version"; survives staging and clearing
//
// Every file is written through a fixed-name temporary sibling ("version.tmp", "abandoned.tmp",
// "attempts.tmp", "package.sig.tmp") that is flushed to disk and renamed over its target, and the
// directory is flushed after the rename, so that a process killed at any point leaves either the old or
// the new text. The package arrives as a file that the download streamed into the directory
// ("package.download", already flushed) and is moved into place by a rename; it is never held in memory.
//
// All operations are synchronous file work (run them on the blocking pool), hold no lock of their own and
// keep nothing in memory. Callers that change the staged files hold the update service's download lock.
// I/O errors are returned, never printed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/manifest/messages.h"
#include "updates/update_error.h"
#include "updates/updater_key.h"

namespace qen::updates {

inline constexpr std::string_view kPendingVersionFile = "version";
inline constexpr std::string_view kPendingPackageFile = "package.bin";
inline constexpr std::string_view kPendingSignatureFile = "package.sig";
inline constexpr std::string_view kPendingAttemptsFile = "attempts";
inline constexpr std::string_view kPendingAbandonedFile = "abandoned";
// Where the download streams the package before it is staged.
inline constexpr std::string_view kPendingDownloadFile = "package.download";

// What a load hands out: the verified package file and the staged version.
struct StagedUpdate {
  std::filesystem::path package;
  manifest::AppVersion version;
};

// Whole file as bytes; nothing when it does not exist; the I/O error otherwise. Symbolic links are not
// followed.
std::expected<std::optional<std::string>, std::error_code> read_file_if_present(const std::filesystem::path& path);
// Writes `content` to a fixed-name sibling (`path` + ".tmp"), flushes it, renames it over `path` and
// flushes the directory. The directory is not created.
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view content);

// Commits `downloaded` (a flushed file inside `dir`, normally "package.download") as the staged update
// of `version` with `signature`: removes "version" and "attempts", renames the package to "package.bin",
// writes "package.sig", then "version" last. The first failure is returned; what was written stays,
// uncommitted, for the next load to clear.
std::expected<void, std::error_code> stage_pending_update(const std::filesystem::path& dir,
                                                          const std::filesystem::path& downloaded,
                                                          std::string_view signature,
                                                          const manifest::AppVersion& version);

// The staged update, verified with `key`, when one newer than `running` is committed; otherwise the
// store is cleared and none is returned. `PendingStore` for an I/O error, `PendingSignature` (the store
// then cleared) when the verification fails.
std::expected<std::optional<StagedUpdate>, UpdateError> load_pending_update(const std::filesystem::path& dir,
                                                                           const manifest::AppVersion& running,
                                                                           const UpdaterKey& key);

// The committed version; none for no file, bytes that are not UTF-8 or a text that is not a version.
std::expected<std::optional<manifest::AppVersion>, std::error_code> read_pending_version(
    const std::filesystem::path& dir);

inline constexpr std::uint32_t kExhaustedAttempts = 4294967295u;
// The attempt count: 0 without the file, 4294967295 for anything but an unsigned 32-bit decimal number
// (one optional "+", digits only) once trimmed.
std::expected<std::uint32_t, std::error_code> read_attempts(const std::filesystem::path& dir);
// Raises the count by one (staying at 4294967295) and returns the new count.
std::expected<std::uint32_t, std::error_code> record_install_attempt(const std::filesystem::path& dir);

// Records `version` as abandoned ("abandoned"), then clears the staged files.
std::expected<void, std::error_code> mark_update_abandoned(const std::filesystem::path& dir,
                                                           const manifest::AppVersion& version);

// Removes the staged files ("version", "package.bin", "package.sig", "attempts"), their temporary
// siblings and what an interrupted download left ("package.download", ".qen-download-*"). "abandoned"
// and the directory stay.
std::expected<void, std::error_code> clear_pending_update(const std::filesystem::path& dir);

// Removes what an interrupted download left ("package.download", ".qen-download-*"); the staged files
// stay.
std::expected<void, std::error_code> clear_download_leftovers(const std::filesystem::path& dir);

// The abandoned version; a damaged "abandoned" is removed and reads as none.
std::expected<std::optional<manifest::AppVersion>, std::error_code> read_abandoned_version(
    const std::filesystem::path& dir);

}  // namespace qen::updates
