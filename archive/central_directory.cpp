/*
 * Reads a ZIP file's end records, central directory and local headers with positioned reads, so
 * the descriptor's own file offset is neither used nor moved. A caller first locates the
 * directory, then hands its position to the scan, and can check the local header offsets that the
 * scan yields. Failures travel as an error_code: errno values under the generic category, damage
 * to the format under the category defined here. The functions share no state apart from that
 * category object; buffering lives within a single scan.
 */
#include "archive/central_directory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qen::archive {

namespace {

constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint32_t kZip64EndSig = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kZip64LocatorLen = 20;
constexpr std::size_t kZip64EndLen = 56;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kMaxComment = 65535;

// ZIP fields are little-endian and may be unaligned, so they are put together byte by byte; the
// bytes 50 4B give 0x4B50 on any host.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  std::size_t done = 0;
  // pread may deliver less than asked. Going on until a read gives 0 lets callers take a short
  // count as the end of the file.
  while (done < n) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      // A signal that interrupts the read is no failure; the same range is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Sequential reads through a buffer, for the many small fields of the central directory.
class BufferedReader {
 public:
  BufferedReader(int fd, std::uint64_t offset) : fd_(fd), pos_(offset), buf_(65536) {}

  std::expected<std::size_t, std::error_code> read(void* out, std::size_t n) {
    std::size_t done = 0;
    auto* dst = static_cast<unsigned char*>(out);
    while (done < n) {
      if (head_ == len_) {
        if (eof_) break;
        auto r = read_at(fd_, pos_, buf_.data(), buf_.size());
        if (!r) return std::unexpected(r.error());
        pos_ += *r;
        head_ = 0;
        len_ = *r;
        // read_at falls short only at the end of the file, so a partial refill is the last one and
        // saves a further system call.
        if (*r < buf_.size()) eof_ = true;
        if (*r == 0) break;
      }
      const std::size_t k = std::min(n - done, len_ - head_);
      std::memcpy(dst + done, buf_.data() + head_, k);
      head_ += k;
      done += k;
    }
    return done;
  }

  void skip(std::size_t n) {
    const std::size_t in_buffer = len_ - head_;
    if (n <= in_buffer) {
      head_ += n;
      return;
    }
    // The bytes left in the buffer already count in pos_, so only the rest is added: with 10 bytes
    // left and a skip of 30, pos_ grows by 20. A skip past the end of the file shows only at the
    // next read, which then returns 0 bytes.
    pos_ += n - in_buffer;
    head_ = len_ = 0;
    eof_ = false;
  }

 private:
  int fd_;
  // File offset of the next refill, that is, the end of the buffered bytes. The reader's logical
  // position is pos_ - (len_ - head_).
  std::uint64_t pos_;
  std::vector<unsigned char> buf_;
  // The unread bytes are those from head_ up to len_; equal values mean an empty buffer.
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

class FormatCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip format"; }
  std::string message(int v) const override {
    switch (static_cast<ZipFormatError>(v)) {
      case ZipFormatError::NoEndRecord:
        return "no end-of-central-directory record";
      case ZipFormatError::BadZip64Record:
        return "the ZIP64 end record is missing or damaged";
      case ZipFormatError::Truncated:
        return "a central-directory record is cut short";
      case ZipFormatError::BadLocalHeader:
        return "a local header is missing or cut short";
      case ZipFormatError::BadZip64Extra:
        return "a ZIP64 extra field is cut short";
    }
    return "zip format error";
  }
};

std::unexpected<std::error_code> fail(ZipFormatError e) { return std::unexpected(make_error_code(e)); }

}  // namespace

const std::error_category& zip_format_category() {
  // An error_code points to its category and categories compare by address, so one instance has to
  // serve all codes.
  static const FormatCategory category;
  return category;
}

std::error_code make_error_code(ZipFormatError e) { return {static_cast<int>(e), zip_format_category()}; }

std::expected<CentralDirectoryLocation, std::error_code> locate_central_directory(int fd,
                                                                                  std::uint64_t file_size) {
  if (file_size < kEndLen) return fail(ZipFormatError::NoEndRecord);
  const std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndLen + kMaxComment));
  const std::uint64_t base = file_size - tail_len;
  std::vector<unsigned char> tail(tail_len);
  auto got = read_at(fd, base, tail.data(), tail_len);
  if (!got) return std::unexpected(got.error());
  if (*got != tail_len) return fail(ZipFormatError::NoEndRecord);

  // Starts at the last index that leaves room for a whole end record. Testing before the decrement
  // lets the body run for index 0 and then stop; a 22-byte tail is tried at index 0 alone.
  for (std::size_t i = tail_len - kEndLen + 1; i-- > 0;) {
    const unsigned char* e = tail.data() + i;
    if (u32(e) != kEndSig) continue;
    const std::size_t comment_len = u16(e + 20);
    // The signature can also occur by chance in a comment or in data, so an implausible candidate
    // is passed over and the search goes on backwards.
    if (i + kEndLen + comment_len > tail_len) continue;
    const std::uint64_t end_pos = base + i;

    CentralDirectoryLocation loc;
    loc.size = u32(e + 12);
    loc.declared_offset = u32(e + 16);
    loc.comment.assign(reinterpret_cast<const char*>(e + kEndLen), comment_len);
    std::uint64_t records_end = end_pos;  // the central directory ends where the end records begin

    if (end_pos >= kZip64LocatorLen) {
      unsigned char locator[kZip64LocatorLen];
      auto r = read_at(fd, end_pos - kZip64LocatorLen, locator, sizeof locator);
      if (!r) return std::unexpected(r.error());
      // Once a locator is found, a damaged ZIP64 record is an error for the whole file, not a
      // reason to try an earlier end record.
      if (*r == sizeof locator && u32(locator) == kZip64LocatorSig) {
        const std::uint64_t z64_pos = u64(locator + 8);
        unsigned char z64[kZip64EndLen];
        // The whole 56-byte record must fit before the locator: with the locator at 1000, the
        // highest position allowed is 944. The first test keeps the subtraction in the second from
        // wrapping.
        if (z64_pos > end_pos - kZip64LocatorLen || end_pos - kZip64LocatorLen - z64_pos < kZip64EndLen)
          return fail(ZipFormatError::BadZip64Record);
        auto z = read_at(fd, z64_pos, z64, sizeof z64);
        if (!z) return std::unexpected(z.error());
        if (*z != sizeof z64 || u32(z64) != kZip64EndSig) return fail(ZipFormatError::BadZip64Record);
        loc.size = u64(z64 + 40);
        loc.declared_offset = u64(z64 + 48);
        loc.zip64 = true;
        records_end = z64_pos;
      }
    }

    // The size is tested first so that the subtraction cannot wrap. With records_end 1000, size
    // 200 and declared offset 750, the position is 800 and the start offset 50: fifty bytes stand
    // before the archive. A declared offset of 850 would be refused, being above 800.
    if (loc.size > records_end || loc.declared_offset > records_end - loc.size) continue;
    loc.position = records_end - loc.size;
    loc.start_offset = loc.position - loc.declared_offset;
    if (loc.size != 0) {
      unsigned char sig[4];
      auto s = read_at(fd, loc.position, sig, sizeof sig);
      if (!s) return std::unexpected(s.error());
      if (*s != sizeof sig || u32(sig) != kCentralSig) continue;
    }
    return loc;
  }
  return fail(ZipFormatError::NoEndRecord);
}

std::expected<std::vector<CentralRecord>, std::error_code> scan_central_directory(int fd,
                                                                                  std::uint64_t offset,
                                                                                  std::uint64_t cap) {
  std::vector<CentralRecord> records;
  BufferedReader in(fd, offset);
  std::vector<unsigned char> extra;
  // The scan goes by signatures and does not consult the record count in the end record.
  // inspect_archive passes its limit plus one, so a result above the limit proves that there are
  // too many without reading the rest.
  while (records.size() < cap) {
    unsigned char h[kCentralLen];
    auto got = in.read(h, sizeof h);
    if (!got) return std::unexpected(got.error());
    if (*got < sizeof h || u32(h) != kCentralSig) break;
    const std::size_t name_len = u16(h + 28);
    const std::size_t extra_len = u16(h + 30);
    const std::size_t comment_len = u16(h + 32);

    CentralRecord rec;
    rec.raw_name.resize(name_len);
    auto n = in.read(rec.raw_name.data(), name_len);
    if (!n) return std::unexpected(n.error());
    if (*n != name_len) return fail(ZipFormatError::Truncated);
    extra.resize(extra_len);
    auto x = in.read(extra.data(), extra_len);
    if (!x) return std::unexpected(x.error());
    if (*x != extra_len) return fail(ZipFormatError::Truncated);
    in.skip(comment_len);

    rec.local_header_offset = u32(h + 42);
    if (rec.local_header_offset == 0xFFFFFFFFu) {
      // The ZIP64 extra field holds, in this order, the 64-bit values whose 32-bit fields are all ones:
      // uncompressed size, compressed size, local header offset.
      std::size_t skip = (u32(h + 24) == 0xFFFFFFFFu ? 8 : 0) + (u32(h + 20) == 0xFFFFFFFFu ? 8 : 0);
      // Walks blocks of a 2-byte id, a 2-byte length and the data. When both sizes are all ones,
      // skip is 16 and the offset is taken from bytes 16 to 23 of the ZIP64 data, which must then
      // be at least 24 bytes long.
      for (std::size_t p = 0; p + 4 <= extra.size();) {
        const std::size_t id = u16(extra.data() + p);
        const std::size_t len = u16(extra.data() + p + 2);
        if (p + 4 + len > extra.size()) break;
        if (id == 0x0001) {
          if (skip + 8 > len) return fail(ZipFormatError::BadZip64Extra);
          rec.local_header_offset = u64(extra.data() + p + 4 + skip);
          break;
        }
        p += 4 + len;
      }
      // Without a ZIP64 field the offset of all ones stands as written (and its local header fails).
    }
    records.push_back(std::move(rec));
  }
  return records;
}

std::expected<void, std::error_code> check_local_header(int fd, std::uint64_t offset,
                                                        std::uint64_t file_size) {
  unsigned char h[kLocalLen];
  // The first test keeps the subtraction from wrapping when the declared offset lies beyond the
  // end of the file.
  if (offset > file_size || file_size - offset < kLocalLen) return fail(ZipFormatError::BadLocalHeader);
  auto got = read_at(fd, offset, h, sizeof h);
  if (!got) return std::unexpected(got.error());
  if (*got != sizeof h || u32(h) != kLocalSig) return fail(ZipFormatError::BadLocalHeader);
  // Two 16-bit lengths add up to at most 131070, so the sum cannot overflow. It is compared with
  // what remains after the fixed 30 bytes; the entry's data is not looked at here.
  const std::uint64_t fields = static_cast<std::uint64_t>(u16(h + 26)) + u16(h + 28);
  if (file_size - offset - kLocalLen < fields) return fail(ZipFormatError::BadLocalHeader);
  return {};
}

}  // namespace qen::archive
