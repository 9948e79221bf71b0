#pragma once
// Our own reading of an archive's end records and central directory, for what the ZIP library does not
// tell: where the archive begins in the file, where its central directory lies, how many records it
// really holds and their raw names. Every read is bounded: the end records are looked for in the last
// 65,557 bytes, and the scan stops after `cap` records.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace qen::archive {

// Format errors of our own reading (I/O errors keep their system codes).
enum class ZipFormatError {
  NoEndRecord = 1,     // "no end-of-central-directory record"
  BadZip64Record = 2,  // "the ZIP64 end record is missing or damaged"
  Truncated = 3,       // "a central-directory record is cut short"
  BadLocalHeader = 4,  // "a local header is missing or cut short"
  BadZip64Extra = 5,   // "a ZIP64 extra field is cut short"
};
const std::error_category& zip_format_category();
std::error_code make_error_code(ZipFormatError e);

// Where the end record (the ZIP64 one when the archive has it) places the central directory.
struct CentralDirectoryLocation {
  // Bytes in the file before the archive's own offset 0 (a self-extractor stub, for instance).
  std::uint64_t start_offset = 0;
  // Position of the central directory in the file, and its declared size and offset.
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::uint64_t declared_offset = 0;
  // Raw bytes of the archive comment.
  std::string comment;
  bool zip64 = false;
};

// Looks for the end-of-central-directory record from the end of the file backwards and takes the last
// one whose comment fits in the file and whose central directory lies before it, beginning with a
// central-directory signature (or being empty). With a ZIP64 locator in front of it, the ZIP64 end record
// it names gives the sizes and offsets.
std::expected<CentralDirectoryLocation, std::error_code> locate_central_directory(int fd,
                                                                                  std::uint64_t file_size);

struct CentralRecord {
  std::string raw_name;
  // Offset of the entry's local header as declared (the ZIP64 extra field applied).
  std::uint64_t local_header_offset = 0;
};

// Reads central-directory records from `offset`, at most `cap`: a record is a 46-byte header with the
// signature 0x02014B50, its name, extra field and comment. The end of the file at a header, or a header
// without the signature, ends the scan; a record cut short inside is an error.
std::expected<std::vector<CentralRecord>, std::error_code> scan_central_directory(int fd,
                                                                                  std::uint64_t offset,
                                                                                  std::uint64_t cap);

// The local header at `offset`: its signature 0x04034B50, and its name and extra field within the file.
std::expected<void, std::error_code> check_local_header(int fd, std::uint64_t offset,
                                                        std::uint64_t file_size);

}  // namespace qen::archive

template <>
struct std::is_error_code_enum<qen::archive::ZipFormatError> : std::true_type {};
