#pragma once
// Internal: the ZIP library's reader over an open file, with owning handles.

#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "archive/input_error.h"
#include "platform/os/process.h"

namespace qen::archive::detail {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// An archive file opened for reading: its descriptor, its size (read through the descriptor) and the
// library's reader over a duplicate of the descriptor.
struct OpenArchive {
  os::UniqueFd fd;
  std::uint64_t file_size = 0;
  ZipArchive zip;
};

// Opens `path` (failure: `Io`) and the reader on it (refusal: `Malformed`).
std::expected<OpenArchive, InputError> open_archive(const std::filesystem::path& path);

// The error category of the library's own error codes (ZIP_ER_*).
const std::error_category& libzip_category();

}  // namespace qen::archive::detail
