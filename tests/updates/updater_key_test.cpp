// The updater key as the settings carry it, and the package verification, against signatures made by the
// real minisign.

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "tests/updates/update_test_env.h"
#include "updates/updater_key.h"

namespace qen::updates::testing {
namespace {

using Kind = PackageVerifyError::Kind;

TEST(UpdaterKey, Base64TextMustBeCanonicalAndUtf8) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // An empty text decodes to an empty string, which is a different answer from the nullopt of a
  // refusal. In "aGVsbG9=" the last character stands for 61 (binary 111101), and its two lowest
  // bits belong to no byte. They must be zero, as in '8', which stands for 60 (111100).
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {" \t\naGVsbG8=\r\n\u00a0", "hello"},  // Unicode white space around it is trimmed
      {"aGVsbG8", std::nullopt},            // padding missing
      {"aGVsbG9=", std::nullopt},           // stray bits in the last character
      {"aGVs bG8=", std::nullopt},          // white space inside
      {"aGVsbG8-", std::nullopt},           // URL-safe alphabet
      {crypto::encode_base64("\xff\xfe"), std::nullopt},  // not UTF-8 once decoded
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_utf8_text(c.text), c.decoded);
  }
}

TEST(UpdaterKey, TheSettingsPubkeyDecodesToTheMinisignKey) {
  const auto& pair = test_keys().updater;
  auto key = decode_updater_key(pair.pubkey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->comment, pair.public_text.substr(0, pair.public_text.find('\n')));
  // The key line is 56 characters long because it is the Base64 of 42 bytes: 42 / 3 * 4 = 56.
  // Taking exactly 56 leaves out the line feed that ends the line.
  const std::string key_line = pair.public_text.substr(pair.public_text.find('\n') + 1, 56);
  auto direct = manifest::decode_public_key_line(key_line);
  ASSERT_TRUE(direct);
  EXPECT_EQ(key->key, *direct);
  // 152 characters of Base64 stand for 112 to 114 bytes, the size of the two-line key file. The
  // compiled key is held to the same length further down.
  EXPECT_EQ(pair.pubkey.size(), 152u);

  // Carriage returns before the line feeds are accepted.
  std::string crlf = pair.public_text;
  // After the insertion the line feed sits at `at + 1`, so the search goes on from `at + 2`.
  // Starting one place earlier would find the same line feed again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  auto from_crlf = decode_updater_key(crypto::encode_base64(crlf));
  ASSERT_TRUE(from_crlf);
  EXPECT_EQ(from_crlf->key, key->key);
}

TEST(UpdaterKey, MalformedPubkeysGiveNoKey) {
  const std::string text = test_keys().updater.public_text;
  const std::string comment = text.substr(0, text.find('\n') + 1);
  // `line` keeps its final line feed, so rows that reuse it differ from a good key file only in
  // what their name says.
  const std::string line = text.substr(text.find('\n') + 1);
  struct Case {
    const char* name;
    std::string pubkey;
  };
  // A good key line decodes to 42 bytes that begin with "Ed", which Base64 turns into the leading
  // "RW". The 41-byte row has 2 + 39 bytes and so fails on length. The "Ex" row has the full 2 +
  // 40 bytes, but its text begins with "RX".
  const std::vector<Case> cases = {
      {"a single line", crypto::encode_base64(line)},
      {"the key line only, no line feed", crypto::encode_base64(line.substr(0, 56))},
      {"second line not RW", crypto::encode_base64(comment + "XW" + line.substr(2))},
      {"second line one character", crypto::encode_base64(comment + "R\n")},
      {"key of 41 bytes", crypto::encode_base64(comment + crypto::encode_base64(std::string("Ed") + std::string(39, 'k')) + "\n")},
      {"another algorithm", crypto::encode_base64(comment + crypto::encode_base64(std::string("Ex") + std::string(40, 'k')) + "\n")},
      {"not Base64", "not base64!"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_updater_key(c.pubkey));
  }
}

TEST(UpdaterKey, OnlyAStringPubkeyInTheUpdaterEntryCounts) {
  struct Case {
    std::string json;
    std::optional<std::string> pubkey;
    bool require = false;
  };
  // Settings of the wrong shape, and even text that is not JSON, are read as having no key instead
  // of raising an error. A missing `requireSignedVersion` reads as false.
  const std::vector<Case> cases = {
      {R"({"updater":{"pubkey":"abc","requireSignedVersion":true}})", "abc", true},
      {R"({"updater":{"pubkey":"abc"}})", "abc", false},
      {R"({"updater":{"pubkey":42}})", std::nullopt},
      {R"({"updater":{"pubkey":{"key":"abc"}}})", std::nullopt},
      {R"({"updater":{}})", std::nullopt},
      {R"({"updater":"abc"})", std::nullopt},
      {R"({"other":{"pubkey":"abc"}})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto settings = read_updater_settings(c.json);
    EXPECT_EQ(settings.pubkey, c.pubkey);
    EXPECT_EQ(settings.require_signed_version, c.require);
  }
}

// The key is reachable both directly and through the settings JSON, and the two must agree.
// Changing one without the other fails here, as does a settings text that stops requiring signed
// versions.
TEST(UpdaterKey, TheBuildCarriesAUsableKeyInItsSettings) {
  EXPECT_EQ(compiled_updater_pubkey().size(), 152u);
  EXPECT_TRUE(decode_updater_key(compiled_updater_pubkey()));
  auto settings = read_updater_settings(compiled_updater_settings_json());
  EXPECT_EQ(settings.pubkey, std::string(compiled_updater_pubkey()));
  EXPECT_TRUE(settings.require_signed_version);
}

// Signs and verifies one small package in a temporary directory. `dir_` is declared before
// `package_` because members are initialised in that order and the path is built from the
// directory. SetUp writes the file before each test, so `sign` has something to sign.
class PackageVerification : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path package_ = dir_ / "package.zip";
  void SetUp() override { write_file(package_, "PK\x03\x04 the package bytes"); }
  std::string sign(const KeyPair& key, const std::string& trusted_comment, bool legacy = false) {
    return crypto::encode_base64(minisign_signature_text(key, package_, trusted_comment, legacy));
  }
  // Runs the in-memory and the file form on the same input and expects the same verdict and the
  // same error from both, so each test that goes through here covers both forms. It returns the
  // file form's result.
  std::expected<void, PackageVerifyError> verify(const std::string& signature, const std::string& expected) {
    auto in_memory = verify_update_package(test_keys().updater.key(), read_file(package_), signature, expected);
    auto from_file = verify_update_package_file(test_keys().updater.key(), package_, signature, expected);
    EXPECT_EQ(in_memory.has_value(), from_file.has_value());
    if (!in_memory && !from_file) {
      EXPECT_EQ(in_memory.error(), from_file.error());
    }
    return from_file;
  }
};

TEST_F(PackageVerification, TheTrustedCommentMustNameTheExpectedVersion) {
  const std::string three_fields = sign(test_keys().updater, "timestamp:1767225600\tfile:package.zip\tversion:1.2.0");
  EXPECT_TRUE(verify(three_fields, "1.2.0"));
  auto other = verify(three_fields, "1.2.1");
  ASSERT_FALSE(other);
  // The version found in the trusted comment comes first and the expected one second; the rows
  // below keep that order.
  EXPECT_EQ(other.error(), PackageVerifyError::version_mismatch("1.2.0", "1.2.1"));

  struct Case {
    std::string comment;
    std::optional<PackageVerifyError> error;
  };
  // The comment is cut at tabs, and the first field that starts with "version:" is compared as it
  // stands. With a space in place of the tab, "timestamp:1 version:1.2.0" is one single field that
  // starts with "timestamp:", so no version is found.
  const std::vector<Case> cases = {
      {"version:1.2.0", std::nullopt},
      {"version:1.2.0\tversion:9.9.9", std::nullopt},  // the first field decides
      {"version:9.9.9\tversion:1.2.0", PackageVerifyError::version_mismatch("9.9.9", "1.2.0")},
      {"timestamp:1767225600\tfile:package.zip", PackageVerifyError::version_missing()},
      {"timestamp:1 version:1.2.0", PackageVerifyError::version_missing()},  // fields split at tabs only
      {"version: 1.2.0", PackageVerifyError::version_mismatch(" 1.2.0", "1.2.0")},
      {"version:01.2.0", PackageVerifyError::version_mismatch("01.2.0", "1.2.0")},  // byte for byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto r = verify(sign(test_keys().updater, c.comment), "1.2.0");
    if (!c.error) {
      // error() may be called only when `r` holds no value. That holds here because gtest
      // evaluates the streamed message only after the check has failed.
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST_F(PackageVerification, SignaturesThatDoNotVerifyAreRefused) {
  const std::string comment = "timestamp:1767225600\tfile:package.zip\tversion:1.2.0";
  const std::string good = sign(test_keys().updater, comment);
  const std::string text = *base64_utf8_text(good);
  std::string flipped_comment = text;
  // Both texts are 13 characters long, so only the version digit changes and the signature text
  // keeps its layout. The signatures in it still belong to the old comment.
  flipped_comment.replace(flipped_comment.find("version:1.2.0"), 13, "version:1.3.0");
  struct Case {
    const char* name;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"another key", sign(test_keys().stranger, comment)},
      {"legacy form", sign(test_keys().updater, comment, true)},
      {"not Base64", "this is not base64"},
      {"the raw signature file instead of its Base64", text},
      {"not a signature text", crypto::encode_base64("untrusted comment: x\n")},
      {"trusted comment changed", crypto::encode_base64(flipped_comment)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected version is the one that was signed, so a refusal here cannot come from a
    // version mismatch and must be of kind Signature.
    auto r = verify(c.signature, "1.2.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Signature);
  }
  // A tampered package.
  write_file(package_, "PK\x03\x04 the package bytes, changed");
  // `good` was made over the earlier bytes, so it no longer fits the file that was just rewritten.
  auto tampered = verify(good, "1.2.0");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), Kind::Signature);
  // A package file that cannot be read is an I/O failure, not a bad signature.
  auto missing = verify_update_package_file(test_keys().updater.key(), dir_ / "nothing", good, "1.2.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

}  // namespace
}  // namespace qen::updates::testing
