/*
 * Copies the listed entries into a new ZIP archive with fixed metadata, driving libzip through two
 * callbacks. The loop in normalize_archive only registers entries; zip_close then does the work,
 * pulling each one through entry_callback, deflating it and pushing the result through
 * output_callback into a temporary file. Failures travel in libzip's own errors and also in the
 * shared malformed flag and Output::system_error, which are read after zip_close fails to choose
 * the error returned. The destination is replaced only by the final commit.
 */
#include "archive/normalize.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "archive/zip_reader.h"
#include "platform/os/files.h"

namespace qen::archive {

namespace {

// MS-DOS packs the date as years since 1980, month and day: 0 << 9 | 1 << 5 | 1 = 0x21.
constexpr zip_uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint16_t kDosTime = 0;       // 00:00:00
// Octal: a regular file with rw-r--r--. Shifted left by 16 it becomes 0x81A40000, since ZIP
// entries made on Unix keep the mode in the upper half of the external attributes.
constexpr zip_uint32_t kUnixMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 6;

// The output side: libzip writes the archive through these callbacks into our temporary file.
struct Output {
  Output() { zip_error_init(&error); }
  ~Output() { zip_error_fini(&error); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  int fd = -1;
  zip_error_t error;
  int system_error = 0;  // errno of the first failed write, seek or flush
};

// Records the failure in libzip's error and in system_error, which keeps the first errno so that a
// failure during a later rollback cannot hide the cause. Call it before anything else can change
// errno.
zip_int64_t fail_system(Output& out, int code) {
  if (out.system_error == 0) out.system_error = errno;
  zip_error_set(&out.error, code, errno);
  return -1;
}

zip_int64_t output_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& out = *static_cast<Output*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      // There is no archive to read yet: libzip starts a new one.
      zip_error_set(&out.error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out.error, data, len);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    // Commit and removal do nothing here: the descriptor belongs to the temporary file, which
    // normalize_archive commits itself once zip_close has succeeded.
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    // Both start from an empty file at offset 0, so a rolled-back attempt leaves no bytes behind.
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      if (::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) < 0)
        return fail_system(out, ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* p = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      // write may take fewer bytes than asked, or be interrupted by a signal before taking any;
      // the loop goes on from done until len bytes are out.
      while (done < len) {
        const ssize_t n = ::write(out.fd, p + done, len - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_system(out, ZIP_ER_WRITE);
        }
        done += static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out.error);
      if (!args) return -1;
      if (::lseek(out.fd, args->offset, args->whence) < 0) return fail_system(out, ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t pos = ::lseek(out.fd, 0, SEEK_CUR);
      if (pos < 0) return fail_system(out, ZIP_ER_TELL);
      return pos;
    }
    default:
      zip_error_set(&out.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The input side: one entry's decompressed data, read from the source archive, never more than its
// measured size.
struct EntryData {
  EntryData() { zip_error_init(&error); }
  ~EntryData() { zip_error_fini(&error); }
  EntryData(const EntryData&) = delete;
  EntryData& operator=(const EntryData&) = delete;

  zip_t* source = nullptr;
  ArchiveEntry entry;
  bool* malformed = nullptr;
  zip_file_t* file = nullptr;
  zip_uint64_t copied = 0;
  zip_error_t error;
};

// Marks the failure as one of the source data. All entries share one flag, and normalize_archive
// tests it first after zip_close, so bad input is not reported as a write error.
zip_int64_t refuse(EntryData& d) {
  *d.malformed = true;
  zip_error_set(&d.error, ZIP_ER_INCONS, 0);
  return -1;
}

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& d = *static_cast<EntryData*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      // A repeated open starts over from the first byte, so the old handle is closed and the count
      // goes back to zero.
      if (d.file) zip_fclose(d.file);
      d.copied = 0;
      d.file = zip_fopen_index(d.source, d.entry.index, 0);
      if (!d.file) return refuse(d);
      return 0;
    case ZIP_SOURCE_READ: {
      // Ask for one byte more than may come, so that data longer than measured is seen.
      const zip_uint64_t allowed = d.entry.size - d.copied + 1;
      // With size 10 and an 8-byte buffer the requests are min(8, 11) = 8, then min(8, 3) = 3,
      // which yields 2, then min(8, 1) = 1, which must yield 0.
      const zip_int64_t n = zip_fread(d.file, data, std::min(len, allowed));
      if (n < 0) return refuse(d);
      d.copied += static_cast<zip_uint64_t>(n);
      if (d.copied > d.entry.size) return refuse(d);
      // The data ended early: 7 of 10 bytes and then 0 is refused rather than copied as a shorter
      // file.
      if (n == 0 && d.copied != d.entry.size) return refuse(d);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (d.file) zip_fclose(d.file);
      d.file = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = d.entry.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&d.error, data, len);
    // Releases the open file only; the EntryData itself belongs to the vector in
    // normalize_archive.
    case ZIP_SOURCE_FREE:
      if (d.file) zip_fclose(d.file);
      d.file = nullptr;
      return 0;
    default:
      zip_error_set(&d.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive of no entries: its end record alone.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

}  // namespace

// Uses the errno when the error carries a nonzero one, so that a full disk can be recognised;
// otherwise the libzip code is kept, in the libzip category.
InputError map_archive_io_error(const zip_error_t& error) {
  auto& e = const_cast<zip_error_t&>(error);
  if (zip_error_system_type(&e) == ZIP_ET_SYS && zip_error_code_system(&e) != 0)
    return InputError::from_io(std::error_code(zip_error_code_system(&e), std::generic_category()));
  return InputError::io(std::error_code(zip_error_code_zip(&e), detail::libzip_category()));
}

std::expected<void, InputError> normalize_archive(const std::filesystem::path& source,
                                                  const std::vector<ArchiveEntry>& entries,
                                                  const std::filesystem::path& destination) {
  auto tmp = os::TempSibling::create(destination, "." + destination.filename().string() + ".");
  if (!tmp) return std::unexpected(InputError::from_io(tmp.error()));

  auto in = detail::open_archive(source);
  if (!in) {
    if (in.error().kind() == InputError::Kind::Invalid)
      return std::unexpected(InputError::invalid(ArchiveProblem::Malformed));
    return std::unexpected(in.error());
  }

  // libzip writes no file at all for an archive without entries, so the end record is written
  // directly.
  if (entries.empty()) {
    if (auto w = tmp->write_all(std::string_view(kEmptyArchive, sizeof kEmptyArchive)); !w)
      return std::unexpected(InputError::from_io(w.error()));
    if (auto c = tmp->commit(); !c) return std::unexpected(InputError::from_io(c.error()));
    return {};
  }

  // Destroyed in reverse order: the writer (`out`) goes first, and its sources call back into `output`
  // and `data`, which read from `in`.
  Output output;
  output.fd = tmp->fd();
  bool malformed = false;  // set by an entry whose data is not what was measured
  std::vector<std::unique_ptr<EntryData>> data;
  data.reserve(entries.size());
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_error_t, void (*)(zip_error_t*)> error_guard(&error, zip_error_fini);

  zip_source_t* out_source = zip_source_function_create(output_callback, &output, &error);
  if (!out_source) return std::unexpected(map_archive_io_error(error));
  detail::ZipArchive out(zip_open_from_source(out_source, ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!out) {
    // After a failed open the source is still ours to free; after a successful one the archive
    // owns it.
    zip_source_free(out_source);
    return std::unexpected(map_archive_io_error(error));
  }

  for (const auto& entry : entries) {
    auto d = std::make_unique<EntryData>();
    d->source = in->zip.get();
    d->entry = entry;
    d->malformed = &malformed;
    zip_source_t* src = zip_source_function_create(entry_callback, d.get(), &error);
    if (!src) return std::unexpected(map_archive_io_error(error));
    const zip_int64_t index = zip_file_add(out.get(), entry.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Must happen while d is alive, because freeing the source calls entry_callback with it.
      zip_source_free(src);
      return std::unexpected(map_archive_io_error(*zip_get_error(out.get())));
    }
    // Stored before the next steps can return, since the archive now owns src and will call back
    // into this EntryData when discarded.
    data.push_back(std::move(d));
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(out.get(), i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(out.get(), i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(out.get(), i, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0)
      return std::unexpected(map_archive_io_error(*zip_get_error(out.get())));
  }

  // The reading, deflating and writing happen here. A failed zip_close leaves the archive
  // allocated, so out still discards it on return.
  if (zip_close(out.get()) != 0) {
    if (malformed) return std::unexpected(InputError::invalid(ArchiveProblem::Malformed));
    if (output.system_error != 0)
      return std::unexpected(
          InputError::from_io(std::error_code(output.system_error, std::generic_category())));
    return std::unexpected(map_archive_io_error(*zip_get_error(out.get())));
  }
  out.release();  // closed and freed by zip_close

  if (auto c = tmp->commit(); !c) return std::unexpected(InputError::from_io(c.error()));
  return {};
}

}  // namespace qen::archive
