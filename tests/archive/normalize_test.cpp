// Normalisation: the deterministic copy of an inspected archive, and what a failed copy leaves behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include "archive/inspect.h"
#include "archive/normalize.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::archive {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_python;
using test_support::SmallVolume;
using test_support::TempDir;
using test_support::test_archive;
using test_support::write_file;

// Lists the entries of `path` under the default limits. A failed inspection is recorded as a test
// failure but does not stop the caller, which then works on an empty list; gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::vector<ArchiveEntry> inspected(const fs::path& path) {
  auto entries = inspect_archive({}, path);
  if (!entries) ADD_FAILURE() << path << ": " << entries.error().debug();
  return entries.value_or(std::vector<ArchiveEntry>{});
}

// Sorted because directory_iterator promises no order. It takes whatever names it finds, so a
// leftover temporary file shows up just as a leftover package does.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Python's reader: every entry of `copy` must be a regular file dated 1980-01-01 00:00:00, mode 0644
// made on Unix, deflated, with no extra field or comment, and hold the same bytes as the entry of the
// same place among the original's files. (Python reads names without the UTF-8 flag as code page 437, so
// only such names that are ASCII are compared.)
constexpr const char* kCheckCopy = R"(
import sys, zipfile
copy, original = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
files = [i for i in original.infolist() if not i.is_dir()]
assert len(copy.infolist()) == len(files), (copy.namelist(), files)
assert copy.comment == b"", copy.comment
for c, o in zip(copy.infolist(), files):
    if o.flag_bits & 0x800 or o.filename.isascii():
        assert c.filename == o.filename, (c.filename, o.filename)
    assert not c.is_dir(), c
    assert c.date_time == (1980, 1, 1, 0, 0, 0), c.date_time
    assert c.external_attr >> 16 == 0o100644, oct(c.external_attr)
    assert c.create_system == 3, c.create_system
    assert c.compress_type == zipfile.ZIP_DEFLATED, c.compress_type
    assert c.extra == b"" and c.comment == b"", (c.extra, c.comment)
    assert c.flag_bits & 0x08 == 0, "data descriptor"
    assert copy.read(c) == original.read(o), c.filename
assert copy.testzip() is None
)";

// Each source is inspected, copied, checked by an independent reader and inspected again. The
// copy's name carries the source's name, so the copies share one directory without overwriting
// each other.
TEST(NormalizeArchive, CopiesTheFilesUnderFixedTimesAndModes) {
  TempDir dir;
  for (const char* name : {"plain", "same_files_python", "zip64", "data_descriptors", "infozip_streamed",
                           "dos_made", "unicode_names", "infozip_unicode", "xbri_package"}) {
    const auto source = test_archive(name);
    const auto destination = dir / (std::string(name) + ".package.zip");
    auto done = normalize_archive(source, inspected(source), destination);
    ASSERT_TRUE(done) << name << ": " << done.error().debug();
    // The order matters: the script opens its first argument as the copy and its second as the
    // original. A failed assert there ends Python with a non-zero status.
    auto check = run_python(kCheckCopy, {destination.string(), source.string()});
    EXPECT_EQ(check.status, 0) << name << ":\n" << check.output;
    // And it inspects clean, with the same files.
    auto again = inspect_archive({}, destination);
    ASSERT_TRUE(again) << name << ": " << again.error().debug();
    EXPECT_EQ(again->size(), inspected(source).size()) << name;
  }
}

TEST(NormalizeArchive, TheSameFilesGiveTheSameBytes) {
  TempDir dir;
  const auto python = test_archive("same_files_python");
  const auto infozip = test_archive("same_files_infozip");
  // Two tools packed the same files, and nothing particular to either may reach the copy. Without
  // this line the comparison below would prove little, as equal inputs could give equal copies
  // even if such traces were carried over.
  ASSERT_NE(read_file(python), read_file(infozip));
  ASSERT_TRUE(normalize_archive(python, inspected(python), dir / "a.zip"));
  ASSERT_TRUE(normalize_archive(infozip, inspected(infozip), dir / "b.zip"));
  EXPECT_EQ(read_file(dir / "a.zip"), read_file(dir / "b.zip"));
  // A copy of the copy is the copy.
  ASSERT_TRUE(normalize_archive(dir / "a.zip", inspected(dir / "a.zip"), dir / "c.zip"));
  EXPECT_EQ(read_file(dir / "a.zip"), read_file(dir / "c.zip"));
}

TEST(NormalizeArchive, AStoredFileMayExceedTheRatioOnceDeflated) {
  // Inspection holds the user's archive to the ratio, not its copy: a megabyte of stored zeros passes,
  // its deflated copy declares far more than 100 times its compressed size.
  TempDir dir;
  const auto source = test_archive("stored_zeros");
  ASSERT_TRUE(normalize_archive(source, inspected(source), dir / "package.zip"));
  // The default limits refuse the copy. Raising max_ratio alone lets it through, which shows that
  // the ratio was the only objection; deflate cannot reach 100000 to 1, as its ceiling is a little
  // above 1000 to 1.
  auto again = inspect_archive({}, dir / "package.zip");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), InputError::invalid(ArchiveProblem::RatioTooHigh));
  EXPECT_TRUE(inspect_archive({.max_ratio = 100000}, dir / "package.zip"));
}

TEST(NormalizeArchive, AnArchiveWithoutFilesBecomesTheEmptyArchive) {
  TempDir dir;
  for (const char* name : {"empty_archive", "only_directories"}) {
    const auto source = test_archive(name);
    const auto destination = dir / (std::string(name) + ".zip");
    ASSERT_TRUE(normalize_archive(source, inspected(source), destination)) << name;
    // An end of central directory record and nothing else: the 4-byte signature and 18 zero bytes
    // for its counts, sizes, offset and comment length, 22 bytes in all. A source of directories
    // alone gives the same, since only files are copied.
    EXPECT_EQ(read_file(destination), std::string("PK\x05\x06", 4) + std::string(18, '\0')) << name;
  }
}

TEST(NormalizeArchive, DataOtherThanMeasuredIsMalformedAndLeavesNothing) {
  TempDir dir;
  const auto source = test_archive("plain");
  const auto good = inspected(source);
  ASSERT_EQ(good.size(), 3u);
  auto shorter = good;
  // Each variant spoils one entry of a good list, at a different place: the first is declared one
  // byte too short, the last one byte too long, and the middle one gets an index far beyond the
  // three listed files.
  shorter[0].size -= 1;
  auto longer = good;
  longer[2].size += 1;
  auto missing = good;
  missing[1].index = 99;
  for (const auto& entries : {shorter, longer, missing}) {
    auto r = normalize_archive(source, entries, dir / "package.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::invalid(ArchiveProblem::Malformed)) << r.error().debug();
    // The three runs share one directory, so this is checked after each. front() is evaluated only
    // when the expectation fails, and then the listing has an element.
    EXPECT_TRUE(listing(dir.path()).empty()) << listing(dir.path()).front();
  }
}

TEST(NormalizeArchive, ASourceThatCannotBeReadLeavesNothing) {
  TempDir dir;
  write_file(dir / "not-a-zip", "plain text, not an archive");
  // The entry list is empty, so the error has to come from the source itself and not from a wrong
  // entry.
  auto garbage = normalize_archive(dir / "not-a-zip", {}, dir / "package.zip");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), InputError::invalid(ArchiveProblem::Malformed));
  auto absent = normalize_archive(dir / "absent.zip", {}, dir / "package.zip");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), InputError::Kind::Io);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"not-a-zip"});
  // A destination in a directory that does not exist.
  const auto source = test_archive("plain");
  auto nowhere = normalize_archive(source, inspected(source), dir / "no" / "package.zip");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), InputError::Kind::Io);
}

TEST(NormalizeArchive, AFullVolumeIsDiskFullAndLeavesNothing) {
  // 1 << 20 is 1 MiB, half the size of the noise. Where the volume cannot be mounted, the test is
  // skipped with the reason.
  SmallVolume volume(1 << 20);
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  // 2 MiB of random bytes, stored: the deflated copy is no smaller and cannot fit.
  TempDir dir;
  std::string noise(2 << 20, '\0');
  std::mt19937_64 rng(13);
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(dir / "noise.bin", noise);
  // ZipFile stores without compression by default, and the second argument of write() is the name
  // inside the archive, which keeps the temporary path out of it.
  auto made =
      run_python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').write(sys.argv[2], 'noise.bin')",
                 {(dir / "noise.zip").string(), (dir / "noise.bin").string()});
  ASSERT_EQ(made.status, 0) << made.output;
  const auto entries = inspected(dir / "noise.zip");
  // Only the destination lies on the small volume; the noise and its archive are in the ordinary
  // temporary directory, so it is the copy that runs out of space.
  auto r = normalize_archive(dir / "noise.zip", entries, volume.path() / "package.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), InputError::disk_full()) << r.error().debug();
  EXPECT_TRUE(listing(volume.path()).empty());
}

// The system error decides, not the libzip code: ZIP_ER_WRITE gives DiskFull with ENOSPC or
// EDQUOT, but Io with EIO.
TEST(MapArchiveIoError, DiskFullOnlyForStorageFullAndQuota) {
  struct Case {
    int zip_error;
    int system_error;
    InputError::Kind kind;
  };
  for (const auto& c :
       {Case{ZIP_ER_WRITE, ENOSPC, InputError::Kind::DiskFull},
        Case{ZIP_ER_WRITE, EDQUOT, InputError::Kind::DiskFull},
        Case{ZIP_ER_CLOSE, ENOSPC, InputError::Kind::DiskFull}, Case{ZIP_ER_WRITE, EIO, InputError::Kind::Io},
        Case{ZIP_ER_SEEK, EBADF, InputError::Kind::Io}, Case{ZIP_ER_COMPNOTSUPP, 0, InputError::Kind::Io},
        Case{ZIP_ER_MEMORY, 0, InputError::Kind::Io}}) {
    zip_error_t e;
    zip_error_init_with_code(&e, c.zip_error);
    if (c.system_error) zip_error_set(&e, c.zip_error, c.system_error);
    const InputError mapped = map_archive_io_error(e);
    EXPECT_EQ(mapped.kind(), c.kind) << c.zip_error << "/" << c.system_error;
    if (c.kind == InputError::Kind::Io) {
      // The I/O error carries errno where there is one and the libzip code otherwise: EIO for the
      // failed write, ZIP_ER_MEMORY itself for the case whose system error is 0.
      EXPECT_EQ(mapped.io_error()->value(), c.system_error ? c.system_error : c.zip_error);
      EXPECT_FALSE(mapped.message().empty());
    }
    // Last in the loop, because it releases what the error holds, including a message text that
    // libzip may have built for it.
    zip_error_fini(&e);
  }
}

}  // namespace
}  // namespace qen::archive
