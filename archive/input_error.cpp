/*
 * Turns an input error into a message, a debugging text and the error info shown to the user. Each
 * conversion switches on the error's kind and, where it needs details, reads the payload stored
 * with it, so the two must agree. The texts and names of archive problems come from one constant
 * table.
 */
#include "archive/input_error.h"

#include "text/enum_names.h"

namespace qen::archive {

namespace {

constexpr auto kProblemNames = text::enum_names<ArchiveProblem>(
    ArchiveProblem::Malformed,
    {
        {ArchiveProblem::Malformed, "the archive is damaged or is not a zip archive", "Malformed"},
        {ArchiveProblem::TooManyEntries, "the archive has too many entries", "TooManyEntries"},
        {ArchiveProblem::TooLarge, "the archive's contents are too large", "TooLarge"},
        {ArchiveProblem::RatioTooHigh, "the archive's contents expand too much", "RatioTooHigh"},
        {ArchiveProblem::UnsafeName, "an entry name is not a safe relative path", "UnsafeName"},
        {ArchiveProblem::SymbolicLink, "an entry is a symbolic link", "SymbolicLink"},
        {ArchiveProblem::DuplicateName, "two entries have the same name", "DuplicateName"},
        {ArchiveProblem::FileUsedAsDirectory, "an entry lies below a file", "FileUsedAsDirectory"},
        {ArchiveProblem::NotARegularFile, "the input or an entry is not a regular file", "NotARegularFile"},
        {ArchiveProblem::Encrypted, "an entry is encrypted", "Encrypted"},
    });
// The argument is the last problem of the enum and has to move along when another is appended.
static_assert(kProblemNames.complete(ArchiveProblem::Encrypted));

}  // namespace

std::string_view to_string(ArchiveProblem p) { return kProblemNames.text(p); }

std::string_view debug_name(ArchiveProblem p) { return kProblemNames.debug(p); }

std::optional<ArchiveProblem> InputError::problem() const {
  // get_if gives null when the payload holds another type, so a DiskFull or Io error yields
  // nothing here instead of throwing.
  if (auto* p = std::get_if<ArchiveProblem>(&payload_)) return *p;
  return std::nullopt;
}

std::optional<std::error_code> InputError::io_error() const {
  if (auto* e = std::get_if<std::error_code>(&payload_)) return *e;
  return std::nullopt;
}

std::string InputError::message() const {
  switch (kind_) {
    case Kind::Invalid:
      // Dereferencing without a test relies on the factory functions: they pair Invalid with an
      // ArchiveProblem and Io with an error_code, and the constructor is private.
      return "the input is not acceptable: " + std::string(to_string(*problem()));
    case Kind::DiskFull:
      return "the disk is full";
    case Kind::Io:
      return "could not read or write the job input: " + io_error()->message();
  }
  return {};
}

std::string InputError::debug() const {
  switch (kind_) {
    case Kind::Invalid:
      return "Invalid(" + std::string(debug_name(*problem())) + ")";
    case Kind::DiskFull:
      return "DiskFull";
    case Kind::Io:
      return "Io(" + io_error()->message() + ")";
  }
  return {};
}

contracts::ErrorInfo to_error_info(const InputError& e) {
  contracts::ErrorInfo info;
  switch (e.kind()) {
    case InputError::Kind::Invalid:
      info.code = contracts::ErrorCode::InvalidArchive;
      // Sent with every archive problem, not just TooLarge, and taken from the fixed constant, not
      // from the limits the inspection ran with.
      info.params.bytes = kInvalidArchiveBytes;
      break;
    case InputError::Kind::DiskFull:
      info.code = contracts::ErrorCode::DiskFull;
      break;
    case InputError::Kind::Io:
      // The system's error text is left out of the result; message() and debug() still give it.
      info.code = contracts::ErrorCode::InternalError;
      break;
  }
  return info;
}

}  // namespace qen::archive
