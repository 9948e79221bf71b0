// Manifest signatures against the real minisign tool: what it signs pre-hashed verifies, its legacy form
// and every altered part are refused, and the key ids decide which key is tried.

#include <gtest/gtest.h>

#include "core/manifest/choice.h"
#include "core/manifest/minisign.h"
#include "crypto/base64.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

class Signatures : public ::testing::Test {
 protected:
  const TestKeys& k = test_keys();
  ManifestKeySet keys = *build_manifest_keys(k.current.key_line(), k.next.key_line());
  std::string doc = Doc{}.json();
  const fs::path& dir = k.dir.path();

  std::expected<Signer, SignatureProblem> verify(std::string_view bytes, std::string_view signature) const {
    return verify_manifest_signature(keys, bytes, signature);
  }
};

TEST_F(Signatures, PrehashedSignaturesOfEitherKeyVerify) {
  const std::string by_current = minisign_sign(k.current, doc, dir);
  auto current = verify(doc, by_current);
  ASSERT_TRUE(current) << to_string(current.error());
  EXPECT_EQ(*current, (Signer{keys.current().id, KeyRole::Current}));

  auto next = verify(doc, minisign_sign(k.next, doc, dir));
  ASSERT_TRUE(next) << to_string(next.error());
  EXPECT_EQ(*next, (Signer{keys.next().id, KeyRole::Next}));

  // Carriage returns before the line feeds change nothing; neither do lines after the fourth.
  std::string crlf;
  for (char c : by_current) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(verify(doc, crlf));
  EXPECT_TRUE(verify(doc, by_current + "trailing text\n"));
}

TEST_F(Signatures, LegacySignaturesAreRefused) {
  const std::string legacy = minisign_sign(k.current, doc, dir, SignMode::Legacy);
  auto parsed = parse_minisign_signature(legacy);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->algorithm, SignatureAlgorithm::Legacy);
  EXPECT_EQ(verify(doc, legacy), std::unexpected(SignatureProblem::Legacy));
  EXPECT_FALSE(minisign_verifies(k.current, doc, legacy, dir));  // minisign -H refuses it as well
  // A legacy signature by a key outside the set is an unknown key before it is legacy.
  EXPECT_EQ(verify(doc, minisign_sign(k.stranger, doc, dir, SignMode::Legacy)),
            std::unexpected(SignatureProblem::UnknownKey));
}

TEST_F(Signatures, EveryAlteredPartIsInvalid) {
  const std::string good = minisign_sign(k.current, doc, dir);
  ASSERT_TRUE(minisign_verifies(k.current, doc, good, dir));
  const MinisignSignature sig = *parse_minisign_signature(good);

  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
  };
  std::vector<Case> cases;
  {
    std::string flipped = doc;
    flipped[flipped.size() / 2] ^= 0x01;
    cases.push_back({"a byte of the document", flipped, good});
  }
  {
    MinisignSignature s = sig;
    s.signature[17] ^= 0x80;
    cases.push_back({"a byte of the signature", doc, format_minisign_signature(s)});
  }
  {
    MinisignSignature s = sig;
    s.trusted_comment = "sequence:2\tissuedAt:2026-01-01T00:00:00Z";
    cases.push_back({"the trusted comment", doc, format_minisign_signature(s)});
  }
  {
    MinisignSignature s = sig;
    s.global_signature[40] ^= 0x04;
    cases.push_back({"a byte of the global signature", doc, format_minisign_signature(s)});
  }
  { cases.push_back({"a byte appended to the document", doc + " ", good}); }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.bytes, c.signature), std::unexpected(SignatureProblem::Invalid));
    EXPECT_FALSE(minisign_verifies(k.current, c.bytes, c.signature, dir));
  }
  // Re-writing an unaltered signature keeps it valid: the cases above fail for their change alone.
  EXPECT_TRUE(verify(doc, format_minisign_signature(sig)));
}

TEST_F(Signatures, KeyIdsDecideWhichKeyIsTried) {
  // A key id that neither key has.
  EXPECT_EQ(verify(doc, minisign_sign(k.stranger, doc, dir)), std::unexpected(SignatureProblem::UnknownKey));
  // Another key's signature relabelled with the Current key id is checked with that key and fails.
  MinisignSignature relabelled = *parse_minisign_signature(minisign_sign(k.stranger, doc, dir));
  relabelled.key_id = keys.current().key_id;
  EXPECT_EQ(verify(doc, format_minisign_signature(relabelled)), std::unexpected(SignatureProblem::Invalid));
  // The Next key's signature labelled Current is tried with Current only.
  MinisignSignature next = *parse_minisign_signature(minisign_sign(k.next, doc, dir));
  next.key_id = keys.current().key_id;
  EXPECT_EQ(verify(doc, format_minisign_signature(next)), std::unexpected(SignatureProblem::Invalid));
}

TEST_F(Signatures, MalformedTextsAreRefused) {
  const std::string good = minisign_sign(k.current, doc, dir);
  const MinisignSignature sig = *parse_minisign_signature(good);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < good.size();) {
    const auto lf = good.find('\n', start);
    lines.push_back(good.substr(start, lf - start));
    start = lf + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  auto with_line = [&](std::size_t i, std::string line) {
    auto ls = lines;
    ls[i] = std::move(line);
    return join(ls);
  };
  std::string tagged = *crypto::decode_base64_canonical(lines[1]);
  tagged[0] = 'X';
  std::string short_sig = *crypto::decode_base64_canonical(lines[1]);
  short_sig.pop_back();

  struct Case {
    const char* name;
    std::string text;
    SignatureTextError error;
  };
  const std::vector<Case> cases = {
      {"empty", "", SignatureTextError::MissingLine},
      {"three lines", join({lines[0], lines[1], lines[2]}), SignatureTextError::MissingLine},
      {"signature line not Base64", with_line(1, lines[1].substr(1)), SignatureTextError::Base64},
      {"signature of 73 bytes", with_line(1, crypto::encode_base64(short_sig)), SignatureTextError::Length},
      {"third line without its prefix", with_line(2, "trusted comment:" + sig.trusted_comment),
       SignatureTextError::TrustedComment},
      {"unknown algorithm tag", with_line(1, crypto::encode_base64(tagged)), SignatureTextError::Algorithm},
      {"global signature not Base64", with_line(3, lines[3] + "!"), SignatureTextError::Base64},
      {"global signature of 63 bytes",
       with_line(3, crypto::encode_base64(crypto::decode_base64_canonical(lines[3])->substr(1))),
       SignatureTextError::Length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_minisign_signature(c.text), std::unexpected(c.error));
    EXPECT_EQ(verify(doc, c.text), std::unexpected(SignatureProblem::Malformed));
  }
  // The untrusted comment is not read.
  EXPECT_TRUE(verify(doc, with_line(0, "anything at all")));
}

}  // namespace
}  // namespace qen::manifest::testing
