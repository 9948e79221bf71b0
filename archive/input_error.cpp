#include "archive/input_error.h"

namespace qen::archive {

std::string_view to_string(ArchiveProblem p) {
  using P = ArchiveProblem;
  switch (p) {
    case P::Malformed:
      return "the archive is damaged or is not a zip archive";
    case P::TooManyEntries:
      return "the archive has too many entries";
    case P::TooLarge:
      return "the archive's contents are too large";
    case P::RatioTooHigh:
      return "the archive's contents expand too much";
    case P::UnsafeName:
      return "an entry name is not a safe relative path";
    case P::SymbolicLink:
      return "an entry is a symbolic link";
    case P::DuplicateName:
      return "two entries have the same name";
    case P::FileUsedAsDirectory:
      return "an entry lies below a file";
    case P::NotARegularFile:
      return "the input or an entry is not a regular file";
    case P::Encrypted:
      return "an entry is encrypted";
  }
  return "the archive is damaged or is not a zip archive";
}

std::string_view debug_name(ArchiveProblem p) {
  using P = ArchiveProblem;
  switch (p) {
    case P::Malformed:
      return "Malformed";
    case P::TooManyEntries:
      return "TooManyEntries";
    case P::TooLarge:
      return "TooLarge";
    case P::RatioTooHigh:
      return "RatioTooHigh";
    case P::UnsafeName:
      return "UnsafeName";
    case P::SymbolicLink:
      return "SymbolicLink";
    case P::DuplicateName:
      return "DuplicateName";
    case P::FileUsedAsDirectory:
      return "FileUsedAsDirectory";
    case P::NotARegularFile:
      return "NotARegularFile";
    case P::Encrypted:
      return "Encrypted";
  }
  return "Malformed";
}

std::optional<ArchiveProblem> InputError::problem() const {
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
      info.params.bytes = kInvalidArchiveBytes;
      break;
    case InputError::Kind::DiskFull:
      info.code = contracts::ErrorCode::DiskFull;
      break;
    case InputError::Kind::Io:
      info.code = contracts::ErrorCode::InternalError;
      break;
  }
  return info;
}

}  // namespace qen::archive
