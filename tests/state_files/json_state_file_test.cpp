/*
 * Tests how small JSON files are saved, read, moved aside when damaged, and locked. A save writes
 * a ".tmp" file beside the target, syncs it, renames it over the target and then syncs the
 * directory; WriteOps lets a test watch a step or make it fail. A read ends in a value, in nothing
 * when the file is missing, or in an error that is either io or corrupt. The quarantine tests turn
 * corrupt files into "nothing" by renaming them, and the locking tests hold one JsonStateFile's
 * lock around a whole read, change and write.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "contracts/json/writer.h"
#include "state_files/json_state_file.h"
#include "state_files/string_list_file.h"
#include "tests/support/temp_dir.h"

namespace qen::state_files {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Lists the leftovers of a save, so an empty result means that the temporary file was renamed or
// removed. rfind with position 0 can match only at the start of the name, which makes it a prefix
// test.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) out.push_back(name);
  }
  return out;
}

json::Value list_of(std::vector<std::string> items) { return string_list_to_json(items); }

// ---------------------------------------------------------------------------------------------------------

TEST(WriteStateFile, ExactBytesOfASmallListAndAnEmptyOne) {
  TempDir dir;
  const auto path = dir / "allowed-hosts.json";
  ASSERT_TRUE(write_string_list_file(path, std::vector<std::string>{"a.example.org", "b.example.org"}));
  // The format is a two-space indent with no line feed at the end. The empty list saved next must
  // replace this longer text completely, leaving none of it behind.
  EXPECT_EQ(read_file(path), "[\n  \"a.example.org\",\n  \"b.example.org\"\n]");
  ASSERT_TRUE(write_string_list_file(path, std::vector<std::string>{}));
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteStateFile, PrettyObjectsAndNesting) {
  TempDir dir;
  const auto path = dir / "settings.json";
  json::Value v = json::Value::object();
  // Members keep the order in which they were added: "theme" stays ahead of "dismissedMessages",
  // which sorting would reverse.
  v.add("theme", json::Value::string("dark")).add("dismissedMessages", list_of({"a", "b"}));
  JsonStateFile file(path);
  ASSERT_TRUE(file.save(v));
  EXPECT_EQ(read_file(path),
            "{\n  \"theme\": \"dark\",\n  \"dismissedMessages\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST(WriteStateFile, TemporaryFileIsPrivateAndWrittenThroughAnEightKilobyteBuffer) {
  TempDir dir;
  const auto path = dir / "big.json";
  // Each item takes 32 bytes in the file: 26 characters, two quotes, two spaces of indent, a comma
  // and a line feed. With the brackets that makes 96002 bytes, or eleven full chunks of 8192 and a
  // last one of 5890.
  std::vector<std::string> many(3000, "some host name.example.org");
  std::vector<std::size_t> chunks;
  mode_t mode = 0;
  fs::path tmp_seen;
  WriteOps ops = WriteOps::real();
  auto real_write = ops.write;
  // Looks at the temporary file while it is being written, since after the save it carries the
  // target's name. fstat reads the mode through the open descriptor, and the directory scan finds
  // the name. The bytes are then passed on to the real write, so the save still succeeds.
  ops.write = [&](int fd, const char* data, std::size_t size) {
    struct stat st {};
    ::fstat(fd, &st);
    mode = st.st_mode & 0777;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".tmp", 0) == 0) tmp_seen = e.path();
    chunks.push_back(size);
    return real_write(fd, data, size);
  };
  ASSERT_TRUE(write_json_state_file(path, list_of(many), ops));
  EXPECT_EQ(mode, 0600u);
  ASSERT_FALSE(tmp_seen.empty());
  EXPECT_EQ(tmp_seen.filename().string().size(), 4u + 6u);  // ".tmp" + six letters or digits
  for (char c : tmp_seen.filename().string().substr(4))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // With a single chunk the loop below would check nothing. It leaves out the last chunk, which
  // holds whatever remains.
  ASSERT_GT(chunks.size(), 1u);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], 8192u);
  EXPECT_EQ(*read_string_list_file(path), many);
}

TEST(WriteStateFile, PathWithoutDirectoryIsAnIoErrorAndCreatesNothing) {
  // A bare file name has no parent path in which to put the temporary file, so the save is
  // refused. The reason appears in source_text, while display names just the file.
  auto r = write_json_state_file("settings.json", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().source_text(), "the path has no directory");
  EXPECT_EQ(r.error().io, std::errc::invalid_argument);
  EXPECT_EQ(r.error().display(), "could not read or write settings.json");
  EXPECT_FALSE(fs::exists("settings.json"));
}

TEST(WriteStateFile, MissingDirectoryIsAnIoError) {
  TempDir dir;
  const auto path = dir / "nope" / "recent.json";
  // Saving does not create missing directories. The error carries the path of the state file,
  // although it is the temporary file that has no place to go.
  auto r = write_json_state_file(path, json::Value::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().path, path);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(WriteStateFile, ValueThatCannotBeWrittenIsAnIoErrorOfInvalidData) {
  TempDir dir;
  const auto path = dir / "recent.json";
  write_file(path, "[]");
  // The first item is valid and the second is not UTF-8, so the value as a whole must be refused
  // without disturbing the "[]" on disk. The error counts as io because corrupt is kept for bad
  // content found when reading.
  auto r = write_json_state_file(path, list_of({"ok", "bad \xff"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io, std::errc::illegal_byte_sequence);
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Each failing step: the target keeps its old content and no temporary file is left.
TEST(WriteStateFile, FailedStepLeavesOldContentAndNoTemporaryFile) {
  // One row per replaced operation, with the errno value that must come back unchanged in the
  // error.
  struct Step {
    const char* name;
    int errno_value;
    WriteOps ops;
  };
  const int eio = EIO;
  std::vector<Step> steps;
  {
    WriteOps ops = WriteOps::real();
    // An operation reports failure by returning an errno value, not by setting errno.
    ops.write = [=](int, const char*, std::size_t) { return eio; };
    steps.push_back({"write", eio, ops});
  }
  {
    WriteOps ops = WriteOps::real();
    ops.sync = [=](int) { return eio; };
    steps.push_back({"sync", eio, ops});
  }
  {
    WriteOps ops = WriteOps::real();
    ops.rename = [](const fs::path&, const fs::path&) { return EACCES; };
    steps.push_back({"rename", EACCES, ops});
  }
  for (const auto& step : steps) {
    // A fresh directory for each step keeps one step's leftovers from being blamed on another.
    TempDir dir;
    const auto path = dir / "allowed-hosts.json";
    // The old content is saved with the real operations, and the failing ones are used only for
    // the second save.
    ASSERT_TRUE(write_string_list_file(path, std::vector<std::string>{"old"}));
    const std::string before = read_file(path);
    auto r = write_json_state_file(path, list_of({"new"}), step.ops);
    ASSERT_FALSE(r) << step.name;
    EXPECT_TRUE(r.error().is_io()) << step.name;
    EXPECT_EQ(r.error().io.value(), step.errno_value) << step.name;
    EXPECT_EQ(r.error().path, path) << step.name;  // the state file, never the temporary one
    EXPECT_EQ(read_file(path), before) << step.name;
    EXPECT_TRUE(temp_files(dir.path()).empty()) << step.name;
  }
}

// A rename reaches the disk with its directory: the directory is synced after the rename, and a failed
// sync is reported instead of success.
TEST(WriteStateFile, DirectoryIsSyncedAfterTheRenameAndAFailedSyncIsAnIoError) {
  TempDir dir;
  const auto path = dir / "settings.json";
  std::vector<std::string> steps;
  WriteOps ops = WriteOps::real();
  // The init-capture copies the real rename before the assignment replaces it. Capturing ops by
  // reference and calling ops.rename from here would make the hook call itself without end.
  ops.rename = [&, real = ops.rename](const fs::path& from, const fs::path& to) {
    steps.push_back("rename");
    return real(from, to);
  };
  ops.sync_directory = [&, real = ops.sync_directory](const fs::path& d) {
    steps.push_back("sync " + d.string());
    return real(d);
  };
  ASSERT_TRUE(write_json_state_file(path, list_of({"a"}), ops));
  EXPECT_EQ(steps, (std::vector<std::string>{"rename", "sync " + dir.path().string()}));

  // By this point the rename has already happened, so unlike for the earlier steps there is no
  // check that the old content survives. The caller still gets an error, because the new directory
  // entry may not outlast a crash.
  ops.sync_directory = [](const fs::path&) { return EIO; };
  auto r = write_json_state_file(path, list_of({"b"}), ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io.value(), EIO);
  EXPECT_EQ(r.error().path, path);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteStateFile, RealRenameFailureOverADirectory) {
  TempDir dir;
  const auto path = dir / "entry.json";
  // A file cannot be renamed over a directory, so every step before the rename runs for real and
  // then the clean-up after a genuine failure is tested.
  fs::create_directories(path / "inside");
  auto r = write_json_state_file(path, json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(WriteStateFile, InjectedDiskFullKeepsTheErrno) {
  TempDir dir;
  const auto path = dir / "settings.json";
  WriteOps ops = WriteOps::real();
  // Both ENOSPC and the quota error EDQUOT count as a full disk, while EIO further down is an io
  // error without that flag. As there was no earlier file, the target must not exist afterwards.
  ops.write = [](int, const char*, std::size_t) { return ENOSPC; };
  auto r = write_json_state_file(path, json::Value::object(), ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io.value(), ENOSPC);
  EXPECT_TRUE(r.error().is_disk_full());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(temp_files(dir.path()).empty());

  ops.write = [](int, const char*, std::size_t) { return EDQUOT; };
  auto q = write_json_state_file(path, json::Value::object(), ops);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is_disk_full());
  ops.write = [](int, const char*, std::size_t) { return EIO; };
  EXPECT_FALSE(write_json_state_file(path, json::Value::object(), ops).error().is_disk_full());
}

// A real full file system: a 64 KiB tmpfs. Skipped where mounting is not allowed.
TEST(WriteStateFile, RealDiskFullOnASmallTmpfs) {
  TempDir dir;
  const auto mnt = dir / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  }
  // Unmounts on every way out, including the early return of a failed ASSERT. It is declared after
  // dir and therefore destroyed before it, so the mount is detached by the time dir goes.
  // MNT_DETACH works even while the mount is busy.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const auto path = mnt / "recent.json";
  ASSERT_TRUE(write_string_list_file(path, std::vector<std::string>{"old"}));
  // Each item needs 22 bytes with quotes, indent, comma and line feed, so the list comes to about
  // 440000 bytes against a mount of 65536.
  std::vector<std::string> huge(20000, "0123456789abcdef");  // about 400 KB
  auto r = write_string_list_file(path, huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io.value(), ENOSPC) << r.error().debug();
  EXPECT_TRUE(r.error().is_disk_full());
  // The old list is still readable because the space ran out while writing the temporary file,
  // before any rename.
  EXPECT_EQ(read_file(path), "[\n  \"old\"\n]");
  EXPECT_TRUE(temp_files(mnt).empty());
}

// ---------------------------------------------------------------------------------------------------------

TEST(ReadStateFile, MissingFileOrDirectoryReadsAsNothing) {
  TempDir dir;
  auto r = read_json_state_file(dir / "recent.json");
  ASSERT_TRUE(r);
  // The outer result says that the read worked and the inner optional is empty. A missing
  // directory is treated the same way here, although it is an error when saving.
  EXPECT_FALSE(*r);
  auto d = read_json_state_file(dir / "missing-dir" / "recent.json");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));
  auto l = read_string_list_file(dir / "ratchet.json");
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

TEST(ReadStateFile, ContentRules) {
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  // White space may surround the value, but there must be exactly one value and nothing else. An
  // empty file is corrupt and not missing. The nul case gives its length of 3 explicitly, since a
  // string built from the literal alone would end at the nul and look valid.
  const Case cases[] = {
      {"value", "[\"a\"]", true},
      {"value and line break", "[\"a\"]\n", true},
      {"white space around", " \r\n\t[\"a\"] \r\n", true},
      {"empty", "", false},
      {"blanks only", "  \n ", false},
      {"trailing character", "[\"a\"]x", false},
      {"trailing second value", "[] []", false},
      {"byte-order mark", "\xEF\xBB\xBF[]", false},
      {"nul after value", std::string("[]\0", 3), false},
      {"truncated", "[\"a\"", false},
  };
  TempDir dir;
  const auto path = dir / "recent.json";
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto r = read_json_state_file(path);
    if (c.valid) {
      ASSERT_TRUE(r) << c.name;
      ASSERT_TRUE(*r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is_corrupt()) << c.name;
      EXPECT_EQ(r.error().display(), path.string() + " is not valid");
      EXPECT_TRUE(fs::exists(path)) << "a plain read moves nothing";
    }
  }
}

TEST(ReadStateFile, UnreadableFileIsAnIoError) {
  TempDir dir;
  const auto path = dir / "settings.json";
  fs::create_directories(path);  // a directory opens but cannot be read
  // The file must be reported as neither missing nor corrupt: something exists at the path, and
  // nothing is known about its content.
  auto r = read_json_state_file(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io, std::errc::is_a_directory);
  EXPECT_EQ(r.error().display(), "could not read or write " + path.string());
}

TEST(StringListFile, ElementsMustAllBeStrings) {
  TempDir dir;
  const auto path = dir / "allowed-hosts.json";
  // Valid JSON of the wrong shape is corrupt in the same way as text that does not parse, such as
  // the empty file at the end. One bad element spoils the whole list; it is not skipped.
  for (const char* bad : {R"(["a", 1])", R"(["a", null])", R"({"a": "b"})", R"("a")", ""}) {
    write_file(path, bad);
    auto r = read_string_list_file(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is_corrupt()) << bad;
  }
  write_file(path, R"(["b", "a", "b"])");
  // A list keeps its order and its duplicates, whereas the set below drops the second "b" and
  // sorts by byte value, which puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(**read_string_list_file(path), (std::vector<std::string>{"b", "a", "b"}));
  auto set = string_set_from_json(*json::parse(R"(["b", "a", "b", "B", "ab"])"));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(std::vector<std::string>(set->begin(), set->end()),
            (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_FALSE(string_set_from_json(*json::parse(R"(["a", 1])")));
  EXPECT_EQ(*json::write_compact(string_set_to_json(*set)), R"(["B","a","ab","b"])");
}

// ---------------------------------------------------------------------------------------------------------

TEST(Quarantine, NameReplacesTheExtension) {
  // Only the last extension is replaced, so "manifest.signed.json" keeps ".signed". A name without
  // an extension gains ".corrupt".
  EXPECT_EQ(quarantine_path("/d/recent.json"), fs::path("/d/recent.corrupt"));
  EXPECT_EQ(quarantine_path("/d/settings"), fs::path("/d/settings.corrupt"));
  EXPECT_EQ(quarantine_path("/d/manifest.signed.json"), fs::path("/d/manifest.signed.corrupt"));
}

// Stands in for a caller's record type: "theme" falls back to "system" when absent, and unknown
// members are let through, as the "other" member in the next test shows. The value is returned
// only after finish() has reported no error.
std::expected<std::string, json::ReadError> read_theme(const json::Value& v) {
  std::string theme = "system";
  auto done =
      json::RecordReader(v, "Settings", json::lenient_document_rules).defaulted("theme", theme).finish();
  if (!done) return std::unexpected(done.error());
  return theme;
}

TEST(Quarantine, DamagedSettingsAreMovedAsideAndReadAsNothing) {
  TempDir dir;
  JsonStateFile settings(dir / "settings.json");
  // An earlier quarantined file occupies the target name and has to give way to the latest damage.
  write_file(dir / "settings.corrupt", "older damage");
  write_file(settings.path(), "{ not json");
  auto r = read_settings_file_or_quarantine<std::string>(settings, read_theme);
  ASSERT_TRUE(r) << r.error().debug();
  // The result is nothing at all, not the reader's default of "system", so the caller can tell a
  // damaged file from one that merely lacks a theme.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(settings.path()));
  EXPECT_EQ(read_file(dir / "settings.corrupt"), "{ not json");
  // Second call: no file, nothing again.
  auto again = read_settings_file_or_quarantine<std::string>(settings, read_theme);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A record the reader refuses counts as damaged too (a repeated key here).
  write_file(settings.path(), R"({"theme":"dark","theme":"light"})");
  EXPECT_FALSE(*read_settings_file_or_quarantine<std::string>(settings, read_theme));
  EXPECT_TRUE(fs::exists(dir / "settings.corrupt"));

  write_file(settings.path(), R"({"theme":"dark","other":[1]})");
  EXPECT_EQ(**read_settings_file_or_quarantine<std::string>(settings, read_theme), "dark");

  // A plain read of a damaged file reports Corrupt and moves nothing.
  write_file(settings.path(), R"({"theme":5})");
  // This overload applies the same reader without quarantine. The text is valid JSON, so the error
  // comes from the reader refusing the number.
  auto plain = read_json_state_file<std::string>(settings, read_theme);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is_corrupt());
  EXPECT_EQ(plain.error().source_text(), "invalid type: integer `5`, expected a string at line 1 column 11");
  EXPECT_TRUE(fs::exists(settings.path()));
}

TEST(Quarantine, IoErrorsPassThroughAndVanishedFilesAreFine) {
  TempDir dir;
  JsonStateFile settings(dir / "settings.json");
  fs::create_directories(settings.path());
  // A failed read says nothing about the content, so whatever is at the path must stay there and
  // the error goes to the caller.
  auto r = read_settings_file_or_quarantine<std::string>(settings, read_theme);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_TRUE(fs::exists(settings.path()));

  JsonStateFile gone(dir / "recent.json");
  // Having nothing to move counts as success, so a file that disappears between the read and the
  // move does no harm.
  EXPECT_TRUE(quarantine_state_file(gone));
}

TEST(Quarantine, FailedMoveIsIoWithTheStateFilePath) {
  TempDir dir;
  JsonStateFile recent(dir / "recent.json");
  write_file(recent.path(), "x");
  fs::create_directories(dir / "recent.corrupt" / "full");  // a non-empty directory cannot be replaced
  auto r = quarantine_state_file(recent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  // The error names the state file and not the ".corrupt" path that blocked the move.
  EXPECT_EQ(r.error().path, recent.path());
  EXPECT_TRUE(fs::exists(recent.path()));
}

// ---------------------------------------------------------------------------------------------------------

TEST(Locking, ConcurrentReadModifyWriteLosesNoUpdate) {
  TempDir dir;
  JsonStateFile file(dir / "allowed-hosts.json");
  constexpr int threads = 6;
  constexpr int per_thread = 10;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Held from the read to the end of the iteration. Without it two threads could read the
        // same list, and the later save would drop the other's entry. The functions called under
        // it take a path because file.save() takes the lock itself.
        auto guard = file.lock();
        auto current = read_string_list_file(file.path());
        if (!current) {
          ++failures;
          continue;
        }
        // The first thread to get here finds no file and starts from an empty list.
        auto list = current->value_or(std::vector<std::string>{});
        list.push_back("host-" + std::to_string(t) + "-" + std::to_string(i));
        if (!write_string_list_file(file.path(), list)) ++failures;
      }
    });
  }
  // Plain readers alongside never see a partial file.
  std::atomic<bool> stop{false};
  // Takes no lock, relying on the rename to swap whole files: it sees the old list or the new one.
  // A missing file before the first save is not a failure either.
  std::thread reader([&] {
    while (!stop) {
      auto r = read_string_list_file(file.path());
      if (!r) ++failures;
    }
  });
  for (auto& w : workers) w.join();
  // Set after the writers have been joined, so that the reader runs alongside them to the end.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_list = read_string_list_file(file.path());
  ASSERT_TRUE(final_list && *final_list);
  EXPECT_EQ((*final_list)->size(), static_cast<std::size_t>(threads * per_thread));
  // Each entry is unique by thread and index. Six threads with ten entries each must give 60 in
  // total and 60 distinct ones, which rules out a lost entry hidden by a repeated one.
  std::set<std::string> distinct((*final_list)->begin(), (*final_list)->end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(Locking, LockStaysUsableAfterAFailureUnderIt) {
  TempDir dir;
  JsonStateFile file(dir / "missing" / "x.json");
  {
    // The inner block releases the guard before save() below asks for the same lock. Both saves
    // fail because the directory is missing, and the locked write works once it exists.
    auto guard = file.lock();
    EXPECT_FALSE(write_json_state_file(file.path(), json::Value::array()));
  }
  EXPECT_FALSE(file.save(json::Value::array()));  // takes the lock again without blocking
  fs::create_directories(dir / "missing");
  EXPECT_TRUE(write_string_list_file_locked(file, {"a"}));
  EXPECT_EQ(read_file(file.path()), "[\n  \"a\"\n]");
}

TEST(StateFileError, DisplayAndDebugForms) {
  auto io = StateFileError::make_io("/r/recent.json", std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(io.display(), "could not read or write /r/recent.json");
  // ENOSPC is 28 on Linux and the message comes from the system, so this expectation is tied to
  // the platform.
  EXPECT_EQ(io.debug(), "Io { path: \"/r/recent.json\", source: \"No space left on device\" (os error 28) }");
  std::ostringstream os;
  os << io;
  // Streaming gives the short display form, which leaves out the cause.
  EXPECT_EQ(os.str(), io.display());
  auto bad = StateFileError::make_corrupt("/r/recent.json", json::ReadError{"trailing characters", {1, 3}});
  EXPECT_EQ(bad.display(), "/r/recent.json is not valid");
  // The pair {1, 3} is printed as line and column, counted from 1.
  EXPECT_EQ(bad.source_text(), "trailing characters at line 1 column 3");
  EXPECT_EQ(bad.debug(),
            "Corrupt { path: \"/r/recent.json\", source: \"trailing characters at line 1 column 3\" }");
  EXPECT_FALSE(bad.is_disk_full());
}

TEST(JsonFileNew, TouchesNothing) {
  TempDir dir;
  // Making the object does no work on disk: the path is only stored until the first read or save.
  auto f = json_file_new(dir / "recent.json");
  EXPECT_EQ(f->path(), dir / "recent.json");
  EXPECT_FALSE(fs::exists(f->path()));
}

}  // namespace
}  // namespace qen::state_files
