/*
 * Opens an archive file and checks that it is a regular file before handing libzip a duplicate of
 * the descriptor. libzip_category gives libzip's own codes a place in std::error_code.
 */
#include "archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qen::archive::detail {

namespace {

class LibzipCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "libzip"; }
  std::string message(int v) const override {
    zip_error_t e;
    zip_error_init_with_code(&e, v);
    // Copied into text first, because the message may live inside e until zip_error_fini.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& libzip_category() {
  static const LibzipCategory category;
  return category;
}

std::expected<OpenArchive, InputError> open_archive(const std::filesystem::path& path) {
  OpenArchive a;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the check on the descriptor
  // below then rejects it.
  a.fd = os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!a.fd) return std::unexpected(InputError::io(last_error()));
  struct stat st {};
  if (::fstat(a.fd.get(), &st) != 0) return std::unexpected(InputError::io(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(InputError::invalid(ArchiveProblem::NotARegularFile));
  a.file_size = static_cast<std::uint64_t>(st.st_size);

  // On success libzip takes over the descriptor it is given, so it gets its own and a.fd stays
  // open.
  const int dup = ::fcntl(a.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(InputError::io(last_error()));
  int err = 0;
  zip_t* z = zip_fdopen(dup, ZIP_RDONLY, &err);
  if (!z) {
    ::close(dup);  // left to us when the reader refuses
    return std::unexpected(InputError::invalid(ArchiveProblem::Malformed));
  }
  a.zip.reset(z);
  return a;
}

}  // namespace qen::archive::detail
