/*
 * Checks SHA-256 against known digests and the sha256sum tool. The same bytes are hashed in one
 * call, in chunks through a Sha256 object and from a file, and the digests must agree. Paths that
 * cannot be read must give their system error.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/file_fixtures/file_fixtures.h"

namespace qen::crypto {
namespace {

using test_support::TempDir;
using test_support::write_file;

// FIPS 180-2's examples and the digest of a million "a".
struct Known {
  std::string bytes;
  const char* hex;
};
const std::vector<Known> kKnown = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OfBytesOfChunksAndOfAFileAgree) {
  TempDir dir;
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.bytes.size());
    EXPECT_EQ(sha256_hex(k.bytes), k.hex);
    // In chunks of every size up to a few, and of the file reader's size and more.
    for (std::size_t step : {1u, 7u, 64u, 65536u, 100000u}) {
      // Single bytes would mean a million updates for the longest input, so that pair is left out.
      if (step == 1 && k.bytes.size() > 1000) continue;
      // A new hasher for each chunk size, since finish() gives a digest only once.
      Sha256 hasher;
      // The last chunk is shorter where step does not divide the size. For the empty input the
      // loop does not run, and finish() follows no update at all.
      for (std::size_t at = 0; at < k.bytes.size(); at += step)
        hasher.update(std::string_view(k.bytes).substr(at, step));
      auto digest = hasher.finish();
      ASSERT_TRUE(digest);
      EXPECT_EQ(to_hex(*digest), k.hex) << "chunks of " << step;
      EXPECT_FALSE(hasher.finish()) << "spent";
    }
    write_file(dir / "f", k.bytes);
    auto file = sha256_file(dir / "f");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(to_hex(*file), k.hex);
  }
}

TEST(Sha256, AFileAgreesWithSha256sumAcrossReadBoundaries) {
  TempDir dir;
  std::mt19937_64 rng(7);
  // One byte below, at and above 65536, then three such blocks and 11 bytes more.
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
    // Python's print ends with a newline, hence the one added here.
    EXPECT_EQ(to_hex(*sha256_file(dir / "f")) + "\n", peer.output) << size;
  }
}

TEST(Sha256, AFileThatCannotBeReadIsItsError) {
  TempDir dir;
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The path exists this time, so the error must name the kind of file and not its absence.
  auto directory = sha256_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace qen::crypto
