// The front door: every archive a user opens goes through the input step. Hostile archives end with
// their problem, INVALID_ARCHIVE and no job directory; ordinary ones become a package. A file that does
// not begin like a ZIP archive (a self-extractor program, say) is not taken for one: it goes on as a
// document, which the generator then refuses as no report.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "archive/inspect.h"
#include "core/job_input/job_input.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::job_input {
namespace {

namespace fs = std::filesystem;
using archive::ArchiveProblem;
using test_support::TempDir;
using test_support::test_archive;

struct Row {
  const char* archive;                    // a case of build_archives.py
  std::optional<ArchiveProblem> problem;  // nothing: it must pass
  const char* input_name = nullptr;       // the file name the user opens, when it matters
  bool document = false;                  // passes as a single document, not as a package
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.archive; }

class FrontDoor : public ::testing::TestWithParam<Row> {};

TEST_P(FrontDoor, Archive) {
  const Row& row = GetParam();
  TempDir data;
  const fs::path jobs = data / "jobs";
  fs::path input = test_archive(row.archive);
  if (row.input_name) {
    fs::copy_file(input, data / row.input_name);
    input = data / row.input_name;
  }
  JobDir job = new_job_dir(jobs);
  const fs::path dir = job.path();

  auto prepared = prepare_job_input(input, std::move(job), ArchiveLimits{});
  if (row.problem) {
    ASSERT_FALSE(prepared) << "accepted";
    EXPECT_EQ(prepared.error(), InputError::invalid(*row.problem)) << prepared.error().debug();
    const auto info = archive::to_error_info(prepared.error());
    EXPECT_EQ(contracts::to_string(info.code), "INVALID_ARCHIVE");
    EXPECT_EQ(info.params.bytes, 2147483648u);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(jobs));
  } else if (row.document) {
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_TRUE(prepared->single_document);
    EXPECT_EQ(prepared->document, dir / "input");
    EXPECT_FALSE(fs::exists(dir / "package.zip"));
  } else {
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_FALSE(prepared->single_document);
    EXPECT_EQ(prepared->job_dir.path(), dir);
    EXPECT_EQ(prepared->document, dir / "package.zip");
    EXPECT_TRUE(fs::is_regular_file(dir / "input"));
    auto again = archive::inspect_archive({}, prepared->document);
    EXPECT_TRUE(again) << "the package does not inspect clean: " << again.error().debug();
  }
}

using P = ArchiveProblem;

INSTANTIATE_TEST_SUITE_P(
    Hostile, FrontDoor,
    ::testing::Values(
        Row{"traversal", P::UnsafeName}, Row{"traversal_inner", P::UnsafeName},
        Row{"absolute", P::UnsafeName}, Row{"double_slash", P::UnsafeName},
        Row{"dot_component", P::UnsafeName}, Row{"device_con", P::UnsafeName},
        Row{"device_nul_upper", P::UnsafeName}, Row{"device_com_mixed", P::UnsafeName},
        Row{"device_superscript", P::UnsafeName}, Row{"device_trailing_space_stem", P::UnsafeName},
        Row{"colon", P::UnsafeName}, Row{"trailing_dot", P::UnsafeName}, Row{"trailing_space", P::UnsafeName},
        Row{"right_to_left_override", P::UnsafeName}, Row{"backslash", P::UnsafeName},
        Row{"control_character", P::UnsafeName}, Row{"nul_in_name", P::UnsafeName},
        Row{"zero_width_space", P::UnsafeName}, Row{"fullwidth_slash", P::UnsafeName},
        Row{"case_duplicate", P::DuplicateName}, Row{"nfc_duplicate", P::DuplicateName},
        Row{"directory_and_file_same_name", P::DuplicateName}, Row{"raw_duplicate", P::DuplicateName},
        Row{"file_used_as_directory", P::FileUsedAsDirectory}, Row{"symlink_mode", P::SymbolicLink},
        Row{"symlink_infozip", P::SymbolicLink}, Row{"pipe_mode", P::NotARegularFile},
        Row{"device_mode", P::NotARegularFile}, Row{"encrypted_infozip", P::Encrypted},
        Row{"bzip2", P::Malformed}, Row{"lzma", P::Malformed}, Row{"concatenated", P::Malformed},
        Row{"concatenated_adjusted", P::Malformed}, Row{"declares_much_larger", P::RatioTooHigh},
        Row{"declares_one_byte_more", P::Malformed}, Row{"declares_smaller", P::Malformed},
        Row{"stored_declares_smaller", P::Malformed}, Row{"ratio_bomb", P::RatioTooHigh},
        Row{"measured_bomb", P::RatioTooHigh}, Row{"entries_20001", P::TooManyEntries},
        // libzip refuses an end record that counts fewer records than its directory holds.
        Row{"count_lowered", P::Malformed}, Row{"truncated", P::Malformed}, Row{"crc_mismatch", P::Malformed},
        Row{"empty_entry_crc", P::Malformed},
        Row{"bad_local_header", P::Malformed}, Row{"not_a_zip", P::Malformed}),
    [](const auto& info) { return std::string(info.param.archive); });

INSTANTIATE_TEST_SUITE_P(
    Ordinary, FrontDoor,
    ::testing::Values(Row{"plain", std::nullopt}, Row{"stored_and_deflated", std::nullopt},
                      Row{"zip64", std::nullopt}, Row{"data_descriptors", std::nullopt},
                      Row{"infozip", std::nullopt}, Row{"infozip_streamed", std::nullopt},
                      Row{"dos_made", std::nullopt}, Row{"unicode_names", std::nullopt},
                      Row{"infozip_unicode", std::nullopt}, Row{"with_comment", std::nullopt},
                      Row{"xbri_package", std::nullopt, "annual-report.xbri"},
                      Row{"dir_and_file_below", std::nullopt}, Row{"entries_20000", std::nullopt},
                      Row{"empty_archive", std::nullopt}, Row{"self_extractor", std::nullopt, nullptr, true},
                      Row{"self_extractor_adjusted", std::nullopt, nullptr, true}),
    [](const auto& info) { return std::string(info.param.archive); });

}  // namespace
}  // namespace qen::job_input
