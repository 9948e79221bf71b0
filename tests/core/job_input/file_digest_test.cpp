// The content digest of a report file.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/job_input/file_digest.h"
#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::job_input {
namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(HashFileSha256, KnownDigests) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.content);
    auto digest = hash_file_sha256(dir / "f");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(HashFileSha256, AgreesWithSha256sumAcrossReadBoundaries) {
  TempDir dir;
  std::mt19937_64 rng(7);
  for (std::size_t size :
       {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{3 * 65536 + 11}}) {
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    write_file(dir / "f", content);
    auto peer = test_support::run_python(
        "import subprocess, sys\nprint(subprocess.run(['sha256sum', sys.argv[1]], capture_output=True, "
        "check=True).stdout.split()[0].decode())",
        {(dir / "f").string()});
    ASSERT_EQ(peer.status, 0) << peer.output;
    EXPECT_EQ(*hash_file_sha256(dir / "f") + "\n", peer.output) << size;
  }
}

TEST(HashFileSha256, AFileThatCannotBeReadIsAnError) {
  TempDir dir;
  auto missing = hash_file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto directory = hash_file_sha256(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

TEST(HexLower, TwoDigitsPerByteMostSignificantFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff10");
  std::string out = "x:";
  hex_lower_into(bytes, out);
  EXPECT_EQ(out, "x:000fa5ff10");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace qen::job_input
