/*
 * Turns a generated viewer directory into a branded one through plain file reads and replacing
 * writes. Branding files go in first, then the fixed configuration, and the script is patched
 * last. Files are held whole in memory on the way, and the first error ends the work without
 * undoing earlier writes.
 */
#include "core/open_report/viewer_branding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "contracts/json/utf8.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace qen::open_report {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The whole content of a regular file, never read through a link.
std::expected<std::string, std::error_code> read_regular_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a link. O_NONBLOCK keeps it
  // from waiting on a FIFO without a writer, which the type check below then refuses.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<void, std::error_code> copy_branding_files(const fs::path& branding_dir, const fs::path& viewer_dir) {
  std::error_code ec;
  fs::directory_iterator it(branding_dir, ec);
  if (ec) return std::unexpected(ec);
  // A failed increment makes the iterator equal to the end, so the loop stops as if finished; the
  // check after it tells the two apart.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (!fs::is_regular_file(status)) continue;
    auto data = read_regular_file(it->path());
    if (!data) return std::unexpected(data.error());
    if (auto written = os::write_replacing(viewer_dir / it->path().filename(), *data); !written) {
      return std::unexpected(written.error());
    }
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::optional<std::string> close_viewport_tags(std::string_view text) {
  std::size_t at = text.find(kViewportTag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  // Each closed tag adds one byte, so up to 16 tags fit without another allocation.
  out.reserve(text.size() + 16);
  std::size_t from = 0;
  while (at != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    out.append(kClosedViewportTag);
    // The search goes on behind the tag in the source. For one character, a tag and one character
    // (70 bytes), `at` is 1 and `from` becomes 69, giving 71 bytes. A closed tag does not contain
    // the open one, so a second pass finds nothing.
    from = at + kViewportTag.size();
    at = text.find(kViewportTag, from);
  }
  out.append(text.substr(from));
  return out;
}

std::expected<void, std::error_code> brand_viewer(const fs::path& branding_dir, const fs::path& viewer_dir) {
  if (auto copied = copy_branding_files(branding_dir, viewer_dir); !copied) return copied;
  if (auto written = os::write_replacing(viewer_dir / kViewerConfigName, kViewerConfig); !written) {
    return written;
  }
  const fs::path script = viewer_dir / kViewerScriptName;
  auto text = read_regular_file(script);
  if (!text) return std::unexpected(text.error());
  if (!json::is_valid_utf8(*text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  if (auto closed = close_viewport_tags(*text)) return os::write_replacing(script, *closed);
  return {};
}

}  // namespace qen::open_report
