// Our own reading of the end records and the central directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "archive/central_directory.h"
#include "platform/os/process.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::archive {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::test_archive;
using test_support::write_file;

// Appends the low byte first, as ZIP stores its numbers: 0x031E becomes 1E 03. The wider helpers
// build on this one and write their low half first, so 0x12345678 becomes 78 56 34 12.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// One central-directory record with the given name, local header offset and extra field.
std::string central_record(const std::string& name, std::uint32_t local_offset, const std::string& extra = "",
                           std::uint32_t compressed = 0, std::uint32_t uncompressed = 0) {
  // The fixed part comes to 46 bytes, then name and extra follow, so a record for "a.txt" without
  // extra takes 51. The order and width of the fields are the format itself; the two lengths must
  // match what is appended, or the next record would be sought in the wrong place.
  std::string r = "PK\x01\x02";
  put16(r, 0x031E);  // made by
  put16(r, 20);      // needed
  put16(r, 0);       // flags
  put16(r, 0);       // method
  put32(r, 0);       // time, date
  put32(r, 0);       // crc
  put32(r, compressed);
  put32(r, uncompressed);
  put16(r, static_cast<std::uint16_t>(name.size()));
  put16(r, static_cast<std::uint16_t>(extra.size()));
  put16(r, 0);  // comment
  put16(r, 0);  // disk
  put16(r, 0);  // internal attributes
  put32(r, 0);  // external attributes
  put32(r, local_offset);
  return r + name + extra;
}

// Holds a file open and remembers its size, the pair that the functions under test take. file_size
// throws for a missing file, so a wrong fixture name fails the test rather than passing on a bad
// descriptor. The object must outlive the calls that use fd().
class Opened {
 public:
  explicit Opened(const fs::path& p)
      : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), size_(fs::file_size(p)) {}
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  os::UniqueFd fd_;
  std::uint64_t size_;
};

TEST(LocateCentralDirectory, FindsTheDirectoryOfOrdinaryArchives) {
  for (const char* name : {"plain", "with_comment", "data_descriptors", "infozip"}) {
    const auto path = test_archive(name);
    const std::string bytes = read_file(path);
    Opened f(path);
    auto loc = locate_central_directory(f.fd(), f.size());
    ASSERT_TRUE(loc) << name << ": " << loc.error().message();
    EXPECT_EQ(loc->start_offset, 0u) << name;
    // With nothing in front of the archive, the place where the directory was found equals the
    // offset its end record declares.
    EXPECT_EQ(loc->position, loc->declared_offset) << name;
    EXPECT_EQ(bytes.substr(loc->position, 4), "PK\x01\x02") << name;
    EXPECT_FALSE(loc->zip64) << name;
  }
  Opened commented(test_archive("with_comment"));
  // Dereferenced without a check because the loop above has already asserted success for this
  // archive.
  EXPECT_EQ(locate_central_directory(commented.fd(), commented.size())->comment, "made for the tests");
}

TEST(LocateCentralDirectory, ReadsTheZip64EndRecord) {
  const auto path = test_archive("zip64");
  const std::string bytes = read_file(path);
  Opened f(path);
  auto loc = locate_central_directory(f.fd(), f.size());
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_TRUE(loc->zip64);
  EXPECT_EQ(loc->start_offset, 0u);
  EXPECT_EQ(bytes.substr(loc->position, 4), "PK\x01\x02");
  // Checks the size as well as the position: the byte after the directory must begin the ZIP64 end
  // record.
  EXPECT_EQ(bytes.substr(loc->position + loc->size, 4), "PK\x06\x06");
}

// Leading data is measured here, not refused. Refusing it is left to inspect_archive, which
// reports this same archive as Malformed.
TEST(LocateCentralDirectory, MeasuresDataBeforeTheArchive) {
  Opened f(test_archive("self_extractor"));
  auto loc = locate_central_directory(f.fd(), f.size());
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->start_offset, 4096u);
}

TEST(LocateCentralDirectory, RefusesFilesWithoutAnEndRecord) {
  TempDir dir;
  const std::string plain = read_file(test_archive("plain"));
  // The end record takes 22 bytes and "plain" has no archive comment, so its last 22 bytes are
  // that record. Dropping one byte leaves the signature in place with 21 bytes behind it, which
  // must not be read as a record.
  const std::string cases[] = {
      "",
      "PK\x05\x06",                       // shorter than a record
      std::string(100, 'x'),              // no signature
      plain.substr(0, plain.size() - 1),  // end record cut short
      plain.substr(0, plain.size() - 22) + "PK\x05\x06" + std::string(16, '\0') +
          "\x10",  // comment past the end
  };
  int i = 0;
  for (const auto& bytes : cases) {
    const auto path = dir / ("case" + std::to_string(i++));
    write_file(path, bytes);
    Opened f(path);
    EXPECT_FALSE(locate_central_directory(f.fd(), f.size())) << "case " << i - 1;
  }
}

TEST(LocateCentralDirectory, RefusesAZip64LocatorWithoutItsRecord) {
  TempDir dir;
  std::string bytes = read_file(test_archive("zip64"));
  // Searching from the back finds the record near the end of the file, not equal bytes in earlier
  // data. Changing its fourth byte spoils the record but leaves its locator alone, so the locator
  // now points at something else. That must be an error, not a return to the ordinary end record.
  const auto z64 = bytes.rfind("PK\x06\x06");
  ASSERT_NE(z64, std::string::npos);
  bytes[z64 + 3] = 'X';
  write_file(dir / "bad.zip", bytes);
  Opened f(dir / "bad.zip");
  auto loc = locate_central_directory(f.fd(), f.size());
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error(), ZipFormatError::BadZip64Record);
}

class ScanCentralDirectory : public ::testing::Test {
 protected:
  // Writes the bytes to a file and scans from offset 3, so each input needs three filler bytes
  // first. A failed scan gives an empty list and sets `error` if one was passed; success leaves
  // `error` untouched. Expecting a non-empty list therefore also proves that the scan succeeded.
  std::vector<CentralRecord> scan(const std::string& bytes, std::uint64_t cap,
                                  std::error_code* error = nullptr) {
    const auto path = dir_ / "cd.bin";
    write_file(path, bytes);
    Opened f(path);
    auto r = scan_central_directory(f.fd(), 3, cap);  // three bytes of something in front
    if (!r) {
      if (error) *error = r.error();
      return {};
    }
    return *r;
  }
  TempDir dir_;
};

TEST_F(ScanCentralDirectory, ReadsRecordsUntilTheSignatureEnds) {
  const std::string cd = central_record("a.txt", 0) + central_record("dir/", 100) + central_record("b", 200);
  // The cap of 10 is not reached: the signature of the 22-byte end record is what stops the scan
  // after three.
  auto records = scan("xyz" + cd + "PK\x05\x06" + std::string(18, '\0'), 10);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].raw_name, "a.txt");
  EXPECT_EQ(records[1].raw_name, "dir/");
  EXPECT_EQ(records[2].local_header_offset, 200u);
}

TEST_F(ScanCentralDirectory, StopsAtTheCap) {
  std::string cd;
  for (int i = 0; i < 50; ++i) cd += central_record("f" + std::to_string(i), static_cast<std::uint32_t>(i));
  // Reaching the cap is no failure; the first seven records come back. With a cap of 51 the end of
  // the file stops the scan at 50.
  EXPECT_EQ(scan("xyz" + cd, 7).size(), 7u);
  EXPECT_EQ(scan("xyz" + cd, 50).size(), 50u);
  EXPECT_EQ(scan("xyz" + cd, 51).size(), 50u);
}

TEST_F(ScanCentralDirectory, TheEndOfTheFileAtAHeaderEndsTheScan) {
  const std::string one = central_record("a.txt", 0);
  EXPECT_EQ(scan("xyz" + one, 10).size(), 1u);
  // Twenty bytes are fewer than the 46 of a fixed header, so the scan ends quietly and keeps the
  // record before it.
  EXPECT_EQ(scan("xyz" + one + one.substr(0, 20), 10).size(), 1u);  // a header cut short
}

TEST_F(ScanCentralDirectory, ARecordCutShortInsideIsAnError) {
  const std::string one = central_record("a-long-name.txt", 0, std::string(8, '\0'));
  // One record is 46 + 15 + 8 = 69 bytes. A cut at 50 ends four bytes into the name, a cut at 68
  // loses the last byte of the extra field. Once the fixed header is complete, missing bytes are
  // an error, and the whole record in front is not returned either.
  for (std::size_t cut : {std::size_t{50}, one.size() - 1}) {
    std::error_code error;
    EXPECT_TRUE(scan("xyz" + one + one.substr(0, cut), 10, &error).empty()) << cut;
    EXPECT_EQ(error, ZipFormatError::Truncated) << cut;
  }
}

TEST_F(ScanCentralDirectory, TakesTheLocalOffsetFromTheZip64Field) {
  // Both sizes and the offset in the ZIP64 field, and another field in front of it.
  std::string z64;
  put16(z64, 0x0001);
  put16(z64, 24);
  // The field holds the uncompressed size, the compressed size and then the offset. The offset
  // needs more than 32 bits, so a truncated read would show.
  put64(z64, 5);
  put64(z64, 6);
  put64(z64, 0x123456789ull);
  // Needs an explicit length, as the literal contains a zero byte. It declares five bytes of data,
  // so the reader must step over nine bytes in all to reach the ZIP64 field.
  const std::string other = std::string("\x55\x54\x05\x00", 4) + std::string(5, '\1');
  auto records = scan("xyz" + central_record("big", 0xFFFFFFFFu, other + z64, 0xFFFFFFFFu, 0xFFFFFFFFu), 10);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].local_header_offset, 0x123456789ull);

  // Only the offset is in the field when the sizes fit.
  std::string only;
  // The sizes keep their default of 0, so the offset is the first and sole value. A reader that
  // expected it at a fixed place, after two sizes, would miss it.
  put16(only, 0x0001);
  put16(only, 8);
  put64(only, 77);
  EXPECT_EQ(scan("xyz" + central_record("o", 0xFFFFFFFFu, only), 10)[0].local_header_offset, 77u);

  // The compressed size and the offset both ask for a ZIP64 value, which takes 16 bytes, but the
  // field has 8. The 5 goes to the size and nothing is left for the offset.
  std::string short_field;
  put16(short_field, 0x0001);
  put16(short_field, 8);
  put64(short_field, 5);
  std::error_code error;
  EXPECT_TRUE(
      scan("xyz" + central_record("s", 0xFFFFFFFFu, short_field, 0xFFFFFFFFu, 0), 10, &error).empty());
  EXPECT_EQ(error, ZipFormatError::BadZip64Extra);
}

TEST(CheckLocalHeader, WantsTheSignatureAndItsFieldsInTheFile) {
  const auto path = test_archive("plain");
  const std::string bytes = read_file(path);
  Opened f(path);
  EXPECT_TRUE(check_local_header(f.fd(), 0, f.size()));
  EXPECT_FALSE(check_local_header(f.fd(), 1, f.size()));
  // Ten bytes cannot hold the 30-byte fixed part of a local header; the next case starts past the
  // end altogether.
  EXPECT_FALSE(check_local_header(f.fd(), f.size() - 10, f.size()));
  EXPECT_FALSE(check_local_header(f.fd(), f.size() + 100, f.size()));
  // Its name running past the end of the file.
  TempDir dir;
  // Thirty-five bytes keep the fixed part and leave five for what follows it.
  write_file(dir / "cut.zip", bytes.substr(0, 35));
  Opened cut(dir / "cut.zip");
  EXPECT_FALSE(check_local_header(cut.fd(), 0, cut.size()));
}

}  // namespace
}  // namespace qen::archive
