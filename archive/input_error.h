#pragma once
// Why the input step of a job failed: an input that is not acceptable (with the archive problem that
// says why), a full disk, or another I/O error. Also the one rule that turns an I/O error into one of the
// last two, and the error code the user is shown for each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "contracts/core/error_code.h"
#include "platform/os/files.h"

namespace qen::archive {

// The reason an input is invalid. One byte; the values are fixed.
enum class ArchiveProblem : std::uint8_t {
  Malformed = 0,            // "the archive is damaged or is not a zip archive"
  TooManyEntries = 1,       // "the archive has too many entries"
  TooLarge = 2,             // "the archive's contents are too large"
  RatioTooHigh = 3,         // "the archive's contents expand too much"
  UnsafeName = 4,           // "an entry name is not a safe relative path"
  SymbolicLink = 5,         // "an entry is a symbolic link"
  DuplicateName = 6,        // "two entries have the same name"
  FileUsedAsDirectory = 7,  // "an entry lies below a file"
  NotARegularFile = 8,      // "the input or an entry is not a regular file"
  Encrypted = 9,            // "an entry is encrypted"
};

// The display text.
std::string_view to_string(ArchiveProblem p);
// The name ("Malformed", "TooManyEntries", ...).
std::string_view debug_name(ArchiveProblem p);

class InputError {
 public:
  enum class Kind : std::uint8_t {
    Invalid = 0,   // "the input is not acceptable: " and the problem's text
    DiskFull = 1,  // "the disk is full"
    Io = 2,        // "could not read or write the job input: " and the I/O error's text
  };

  static InputError invalid(ArchiveProblem p) { return InputError(Kind::Invalid, p); }
  static InputError disk_full() { return InputError(Kind::DiskFull, std::monostate{}); }
  static InputError io(std::error_code e) { return InputError(Kind::Io, e); }
  // `DiskFull` for the storage-full and quota-exceeded kinds, `Io` for every other I/O error.
  static InputError from_io(std::error_code e) { return os::is_disk_full_error(e) ? disk_full() : io(e); }

  Kind kind() const { return kind_; }
  std::optional<ArchiveProblem> problem() const;
  std::optional<std::error_code> io_error() const;

  std::string message() const;
  // "Invalid(Malformed)", "DiskFull", "Io(<text>)".
  std::string debug() const;

  friend bool operator==(const InputError&, const InputError&) = default;

 private:
  InputError(Kind k, std::variant<std::monostate, ArchiveProblem, std::error_code> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, ArchiveProblem, std::error_code> payload_;
};

// The archive size limit that an INVALID_ARCHIVE always names in its "bytes" parameter.
inline constexpr std::uint64_t kInvalidArchiveBytes = 2147483648ull;

// What the user is shown for a failed input step: INVALID_ARCHIVE with "bytes" 2147483648, DISK_FULL or
// INTERNAL_ERROR, without parameters for the last two.
contracts::ErrorInfo to_error_info(const InputError& e);

}  // namespace qen::archive
