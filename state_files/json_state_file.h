#pragma once
// Small JSON state files (settings, recent list, allowed hosts, manifest store, viewer-cache entry
// metadata): atomic replacement through a temporary sibling, whole-file reads, moving a damaged file aside,
// and one in-process lock per file for read-modify-write users. All calls block; run them on the blocking
// pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "platform/os/files.h"

namespace qen::state_files {

// The only error of this helper. Both variants name the state file (never the temporary file).
struct StateFileError {
  enum class Kind : std::uint8_t { Io, Corrupt };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::error_code io;     // Io: the operating-system error (errno kept: ENOSPC, EDQUOT, ...)
  std::string io_detail;  // Io: a text of our own where there is no errno ("the path has no directory")
  json::ReadError parse;  // Corrupt: why the content was refused

  static StateFileError make_io(std::filesystem::path p, std::error_code ec, std::string detail = {});
  static StateFileError make_corrupt(std::filesystem::path p, json::ReadError e);

  bool is_io() const { return kind == Kind::Io; }
  bool is_corrupt() const { return kind == Kind::Corrupt; }
  // True for the storage-full and quota-exceeded kinds, which the command layer shows as "DISK_FULL".
  bool is_disk_full() const;

  // "could not read or write <path>" or "<path> is not valid"; never includes the cause.
  std::string display() const;
  // The cause: the I/O error's text or the parse error's message.
  std::string source_text() const;
  // Io { path: "...", source: ... } / Corrupt { path: "...", source: ... }
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const StateFileError& e) { return os << e.display(); }
};

// One state file: its path and the in-process lock that serialises its writers and read-modify-write
// users. Shared by reference among threads; plain reads take no lock.
class JsonStateFile {
 public:
  explicit JsonStateFile(std::filesystem::path path) : path_(std::move(path)) {}
  JsonStateFile(const JsonStateFile&) = delete;
  JsonStateFile& operator=(const JsonStateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file's lock for read-modify-write users: hold it from the read to the end of the write.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
  std::mutex& mutex() const { return mutex_; }

  // Takes the lock and performs `write_json_state_file`.
  std::expected<void, StateFileError> save(const json::Value& value) const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

// Makes a holder for `path`; touches nothing on disk.
inline std::unique_ptr<JsonStateFile> json_file_new(std::filesystem::path path) {
  return std::make_unique<JsonStateFile>(std::move(path));
}

// The file operations of a write, replaceable so that tests can make one of them fail (write, sync, rename,
// sync_directory). Each returns 0 or an errno value.
using WriteOps = os::ReplaceOps;

// The atomic write: ".tmp" + 6 random letters/digits created exclusively (mode 0600) in the target's
// directory, the pretty JSON written through an 8192-byte buffer, flushed, synced, renamed over `path`,
// then the directory synced so that the rename survives a power cut. Any failure before the rename removes
// the temporary file and leaves the target as it was; a failed directory sync is Io as well (the target
// then holds the new content). A path without a directory part fails with Io "the path has no directory"
// (kind invalid input); a value that cannot be written (invalid UTF-8) fails with Io of kind invalid data.
// Takes no lock.
std::expected<void, StateFileError> write_json_state_file(const std::filesystem::path& path,
                                                          const json::Value& value);
std::expected<void, StateFileError> write_json_state_file(const std::filesystem::path& path,
                                                          const json::Value& value, const WriteOps& ops);
// `write_json_state_file` under the file's lock (the same as `JsonStateFile::save`).
std::expected<void, StateFileError> write_json_state_file_locked(const JsonStateFile& file,
                                                                 const json::Value& value);

// The same with text the caller already produced.
std::expected<void, StateFileError> write_state_file_bytes(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           const WriteOps& ops = WriteOps::real());

// The whole content of the file, or nothing when it (or a directory on its path) does not exist; other
// failures are Io. Takes no lock.
std::expected<std::optional<std::string>, StateFileError> read_state_file_bytes(
    const std::filesystem::path& path);

// Reads and parses the file: nothing when it is missing, Io when it cannot be read, Corrupt when it is not
// one JSON value (white space around it allowed; empty, a byte-order mark or trailing text refused).
std::expected<std::optional<json::Value>, StateFileError> read_json_state_file(
    const std::filesystem::path& path);

// The same, then turns the value into a record with `reader` (a failure there is Corrupt as well).
template <class T>
std::expected<std::optional<T>, StateFileError> read_json_state_file(
    const std::filesystem::path& path,
    const std::function<std::expected<T, json::ReadError>(const json::Value&)>& reader) {
  auto v = read_json_state_file(path);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<T>{};
  auto r = reader(**v);
  if (!r) return std::unexpected(StateFileError::make_corrupt(path, std::move(r.error())));
  return std::optional<T>(std::move(*r));
}

// The same for a holder; takes no lock.
template <class T>
std::expected<std::optional<T>, StateFileError> read_json_state_file(
    const JsonStateFile& file,
    const std::function<std::expected<T, json::ReadError>(const json::Value&)>& reader) {
  return read_json_state_file<T>(file.path(), reader);
}

// The name a damaged file is moved to: its extension replaced by "corrupt" (recent.json -> recent.corrupt,
// a name without extension gets ".corrupt").
std::filesystem::path quarantine_path(const std::filesystem::path& path);

// Moves the file aside (replacing an earlier quarantined copy). A file that is already gone is success;
// other failures are Io with the state file's path. Takes no lock.
std::expected<void, StateFileError> quarantine_state_file_locked(const std::filesystem::path& path);
// The same under the file's lock.
std::expected<void, StateFileError> quarantine_state_file(const JsonStateFile& file);

// Reads with `reader`; when the content is Corrupt, moves the file aside and gives nothing; Io passes
// through; a failed move is Io with the file's path. For callers that already hold the file's lock (the
// settings' read-modify-write users).
template <class T>
std::expected<std::optional<T>, StateFileError> read_or_quarantine_locked(
    const std::filesystem::path& path,
    const std::function<std::expected<T, json::ReadError>(const json::Value&)>& reader) {
  auto r = read_json_state_file<T>(path, reader);
  if (r || r.error().is_io()) return r;
  if (auto q = quarantine_state_file_locked(path); !q) return std::unexpected(std::move(q.error()));
  return std::optional<T>{};
}

// The settings read for the UI: takes the settings file's lock, then `read_or_quarantine_locked`.
// `read_settings` is the settings record's reader (it belongs to the settings store).
template <class T>
std::expected<std::optional<T>, StateFileError> read_settings_file_or_quarantine(
    const JsonStateFile& file,
    const std::function<std::expected<T, json::ReadError>(const json::Value&)>& read_settings) {
  auto guard = file.lock();
  return read_or_quarantine_locked<T>(file.path(), read_settings);
}

}  // namespace qen::state_files
