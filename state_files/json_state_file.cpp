/*
 * Stores and loads small JSON files so that a reader sees either the old content or the new, not a
 * mixture. A write serialises the value, fills a temporary sibling through BufferedWriter, then
 * commits it over the target; a read loads all the bytes before parsing. Failures become
 * StateFileError, which keeps I/O trouble apart from damaged content, because only damaged content
 * leads to quarantine. The free functions that take a path do no locking, so read-modify-write
 * users must hold the JsonStateFile lock throughout.
 */
#include "state_files/json_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "contracts/json/writer.h"
#include "platform/os/files.h"

namespace qen::state_files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t buffer_size = 8192;
constexpr int name_attempts = 32;

// errno values belong to the generic category, which lets callers compare the result with
// std::errc.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Writes through a fixed buffer of 8192 bytes, as the state files promise.
class BufferedWriter {
 public:
  // Keeps references to the file and the operations, so both must outlive the writer. There is no
  // flush on destruction: without a final flush the last partial block is lost.
  BufferedWriter(os::TempSibling& file, const WriteOps& ops) : file_(file), ops_(ops) {
    buffer_.reserve(buffer_size);
  }
  // After a successful write the buffer is less than full, so room is at least 1 and each pass
  // makes progress. For 20000 bytes, two blocks of 8192 go out and 3616 bytes wait for flush.
  std::expected<void, std::error_code> write(std::string_view data) {
    while (!data.empty()) {
      const std::size_t room = buffer_size - buffer_.size();
      const std::size_t take = std::min(room, data.size());
      buffer_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buffer_.size() == buffer_size) {
        if (auto w = flush(); !w) return w;
      }
    }
    return {};
  }
  std::expected<void, std::error_code> flush() {
    if (buffer_.empty()) return {};
    auto w = file_.write_all(buffer_, ops_);
    // Cleared even after a failed write, so an error cannot be retried here; the temporary file
    // has to be given up.
    buffer_.clear();
    return w;
  }

 private:
  os::TempSibling& file_;
  const WriteOps& ops_;
  std::string buffer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// StateFileError

StateFileError StateFileError::make_io(fs::path p, std::error_code ec, std::string detail) {
  StateFileError e;
  e.kind = Kind::Io;
  e.path = std::move(p);
  e.io = ec;
  e.io_detail = std::move(detail);
  return e;
}

StateFileError StateFileError::make_corrupt(fs::path p, json::ReadError err) {
  StateFileError e;
  e.kind = Kind::Corrupt;
  e.path = std::move(p);
  e.parse = std::move(err);
  return e;
}

// The kind is tested first because io is left unset in a Corrupt error.
bool StateFileError::is_disk_full() const { return kind == Kind::Io && os::is_disk_full_error(io); }

std::string StateFileError::display() const {
  if (kind == Kind::Io) return "could not read or write " + path.string();
  return path.string() + " is not valid";
}

std::string StateFileError::source_text() const {
  if (kind == Kind::Corrupt) return parse.message();
  // Our own text wins over the code's: for a path without a directory the code alone would give
  // only a general "invalid argument" message.
  if (!io_detail.empty()) return io_detail;
  return io.message();
}

std::string StateFileError::debug() const {
  const std::string p = json::quoted_text(path.string());
  if (kind == Kind::Io) {
    // The number is the code in io even when the text is our own; on Linux a path without a
    // directory shows os error 22.
    return "Io { path: " + p + ", source: " + json::quoted_text(source_text()) + " (os error " +
           std::to_string(io.value()) + ") }";
  }
  return "Corrupt { path: " + p + ", source: " + json::quoted_text(source_text()) + " }";
}

// ---------------------------------------------------------------------------------------------------------
// Writing

std::expected<void, StateFileError> write_state_file_bytes(const fs::path& path, std::string_view bytes,
                                                           const WriteOps& ops) {
  const fs::path dir = path.parent_path();
  // "settings.json" has no directory part and "state/" has no file name; both are refused before
  // anything is created.
  if (dir.empty() || !path.has_filename()) {
    return std::unexpected(StateFileError::make_io(path, std::make_error_code(std::errc::invalid_argument),
                                                   "the path has no directory"));
  }
  // The sibling shares the target's directory, hence its file system, which the atomic rename
  // requires.
  auto tmp = os::TempSibling::create(path, os::kReplaceTempPrefix, name_attempts);
  if (!tmp) return std::unexpected(StateFileError::make_io(path, tmp.error()));
  BufferedWriter writer(*tmp, ops);
  auto written = writer.write(bytes);
  // Sends the last partial block; it must come before commit, which knows nothing of the writer's
  // buffer.
  if (written) written = writer.flush();
  if (!written) return std::unexpected(StateFileError::make_io(path, written.error()));
  // Synced, closed, renamed over the target, directory synced; the temporary file is gone on failure.
  if (auto c = tmp->commit(ops); !c) return std::unexpected(StateFileError::make_io(path, c.error()));
  return {};
}

std::expected<void, StateFileError> write_json_state_file(const fs::path& path, const json::Value& value,
                                                          const WriteOps& ops) {
  const fs::path dir = path.parent_path();
  // Tested here as well as in write_state_file_bytes, so a bad path is reported before the value
  // is serialised.
  if (dir.empty() || !path.has_filename()) {
    return std::unexpected(StateFileError::make_io(path, std::make_error_code(std::errc::invalid_argument),
                                                   "the path has no directory"));
  }
  auto text = json::write_pretty(value);
  if (!text) {
    // The value cannot be written as JSON: an error of kind "invalid data". The temporary file is not
    // created in that case, so nothing is left behind.
    return std::unexpected(StateFileError::make_io(
        path, std::make_error_code(std::errc::illegal_byte_sequence), text.error().text));
  }
  return write_state_file_bytes(path, *text, ops);
}

std::expected<void, StateFileError> write_json_state_file(const fs::path& path, const json::Value& value) {
  return write_json_state_file(path, value, WriteOps::real());
}

std::expected<void, StateFileError> JsonStateFile::save(const json::Value& value) const {
  // Held until the write has finished. The mutex is not recursive: a caller that already holds
  // lock() must call write_json_state_file instead, or it will deadlock.
  auto guard = lock();
  return write_json_state_file(path_, value);
}

// Here "locked" means that the function takes the lock itself, whereas
// quarantine_state_file_locked expects the caller to hold it.
std::expected<void, StateFileError> write_json_state_file_locked(const JsonStateFile& file,
                                                                 const json::Value& value) {
  return file.save(value);
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::expected<std::optional<std::string>, StateFileError> read_state_file_bytes(const fs::path& path) {
  // No lock is needed: the descriptor stays on the file it opened, even if a writer renames a new
  // one into place meanwhile. O_CLOEXEC keeps it from being inherited by programs started at the
  // same time.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>{};
    return std::unexpected(StateFileError::make_io(path, errno_code(e)));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(StateFileError::make_io(path, errno_code(e)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An existing empty file gives an empty string, not the empty optional that means a missing
  // file.
  return std::optional<std::string>(std::move(content));
}

std::expected<std::optional<json::Value>, StateFileError> read_json_state_file(const fs::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file is a normal result and is not parsed; an empty one goes on to the parser and
  // comes back as Corrupt.
  if (!*bytes) return std::optional<json::Value>{};
  auto v = json::parse(**bytes);
  if (!v) return std::unexpected(StateFileError::make_corrupt(path, std::move(v.error())));
  return std::optional<json::Value>(std::move(*v));
}

// ---------------------------------------------------------------------------------------------------------
// Quarantine

fs::path quarantine_path(const fs::path& path) {
  fs::path q = path;
  // Only the last extension changes: a.b.json becomes a.b.corrupt. Files in one directory that
  // differ only in extension share a quarantine name.
  q.replace_extension("corrupt");
  return q;
}

std::expected<void, StateFileError> quarantine_state_file_locked(const fs::path& path) {
  const fs::path target = quarantine_path(path);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    // The aim is that the damaged file is no longer at its path, so finding it already gone counts
    // as done.
    if (e == ENOENT) return {};
    return std::unexpected(StateFileError::make_io(path, errno_code(e)));
  }
  return {};
}

std::expected<void, StateFileError> quarantine_state_file(const JsonStateFile& file) {
  // Must not be called with the lock already held; such callers use quarantine_state_file_locked,
  // as read_or_quarantine_locked does.
  auto guard = file.lock();
  return quarantine_state_file_locked(file.path());
}

}  // namespace qen::state_files
