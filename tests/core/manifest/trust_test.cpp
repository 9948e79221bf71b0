// Loading the manifest-signing keys (the key texts minisign writes, and the ways a key text goes wrong),
// and the trust data this build embedded.

#include <gtest/gtest.h>

#include <chrono>

#include "core/manifest/builtin_trust_data.h"
#include "core/manifest/catalogue.h"
#include "core/manifest/choice.h"
#include "core/manifest/minisign.h"
#include "core/manifest/trust.h"
#include "crypto/base64.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Key texts are built from generated test keys, sometimes with altered bytes, then cut to their
// key line and turned into a key set, and the result or the exact error is compared. The same
// texts also go through load_manifest_trust, which wraps a key failure in a general error. The
// later tests take the embedded data instead: they load it, verify its installer manifest with
// both this code and minisign, and follow the parsed manifest into the catalogue checks. Loading
// does not verify the installer signature, so that step is made separately.
std::string key_text(const std::string& line) {
  return "untrusted comment: minisign public key 0\n" + line + "\n";
}

// The key line of `key` with its decoded bytes changed by `edit`.
template <class Edit>
std::string edited_line(const MinisignKeyPair& key, Edit edit) {
  // Decodes to 42 bytes: "Ed", 8 bytes of key id and 32 bytes of key. Editing the bytes and
  // encoding them again keeps the line valid Base64, so a case fails for its length or content and
  // not for its encoding.
  std::string bytes = *crypto::decode_base64_canonical(key.key_line());
  edit(bytes);
  return crypto::encode_base64(bytes);
}

TEST(KeyLoading, TwoKeysMadeByMinisignLoadCurrentFirst) {
  const auto& k = test_keys();
  auto set =
      build_manifest_keys(builtin_key_line(k.current.public_text), builtin_key_line(k.next.public_text));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->current().role, KeyRole::Current);
  EXPECT_EQ(set->next().role, KeyRole::Next);
  // 32 bytes encode to 44 characters: ten groups of three give 40, and the last two bytes give
  // three more and one "=".
  EXPECT_EQ(set->current().id.size(), 44u);
  EXPECT_EQ(set->current().id.back(), '=');
  EXPECT_NE(set->current().id, set->next().id);
  // The id is the Base64 of the 32 key bytes, the key id the 8 bytes before them.
  const std::string raw = *crypto::decode_base64_canonical(k.current.key_line());
  // Skips the 2 tag bytes and the 8 key id bytes, which leaves the 32 key bytes.
  EXPECT_EQ(set->current().id, crypto::encode_base64(raw.substr(10)));
  EXPECT_EQ(std::string(set->current().key_id.begin(), set->current().key_id.end()), raw.substr(2, 8));
}

// The texts are whole two-line key texts, not key lines; the test cuts out the line with
// builtin_key_line, so a missing second line is covered too.
struct KeyCase {
  const char* name;
  std::string current_text;
  std::string next_text;
  std::optional<KeySetError> error;  // none: both load
};

std::vector<KeyCase> key_cases() {
  const auto& k = test_keys();
  const std::string cur = k.current.key_line();
  const std::string nxt = k.next.key_line();
  const std::string comment = "untrusted comment: minisign public key 0\n";
  // Keeps the Next key's own 32 key bytes and takes only bytes 2 to 9 from Current. Verification
  // picks the key by its key id, so two keys sharing one must be refused although the keys differ.
  const std::string shares_id = edited_line(
      k.next, [&](std::string& b) { b.replace(2, 8, crypto::decode_base64_canonical(cur)->substr(2, 8)); });
  // Removing or adding a byte gives 41 or 43 instead of 42. When both texts are malformed the
  // error names Current, so a change in the order of the checks would show here.
  return {
      {"plain", key_text(cur), key_text(nxt), std::nullopt},
      {"spaces and carriage return around the line", comment + "  " + cur + " \r\n",
       comment + "\t" + nxt + "\r\n", std::nullopt},
      {"no line feed after the key line", key_text(cur), comment + nxt, std::nullopt},
      {"only the comment line", comment, key_text(nxt), KeySetError::malformed(KeyRole::Current)},
      {"no line feed at all", "untrusted comment: x", key_text(nxt),
       KeySetError::malformed(KeyRole::Current)},
      {"next has one line", key_text(cur), comment, KeySetError::malformed(KeyRole::Next)},
      {"41 bytes", key_text(edited_line(k.current, [](std::string& b) { b.pop_back(); })), key_text(nxt),
       KeySetError::malformed(KeyRole::Current)},
      {"43 bytes", key_text(cur), key_text(edited_line(k.next, [](std::string& b) { b.push_back('x'); })),
       KeySetError::malformed(KeyRole::Next)},
      {"42 bytes without Ed", key_text(edited_line(k.current, [](std::string& b) { b[1] = 'D'; })),
       key_text(nxt), KeySetError::malformed(KeyRole::Current)},
      {"not Base64", key_text(cur.substr(0, 20) + "*" + cur.substr(21)), key_text(nxt),
       KeySetError::malformed(KeyRole::Current)},
      {"both malformed", comment, comment, KeySetError::malformed(KeyRole::Current)},
      {"the same key twice", key_text(cur), key_text(cur), KeySetError::duplicate()},
      {"different keys sharing a key id", key_text(cur), key_text(shares_id), KeySetError::duplicate()},
  };
}

TEST(KeyLoading, KeyTextsLoadOrFailWithTheirRole) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.name);
    auto set = build_manifest_keys(builtin_key_line(c.current_text), builtin_key_line(c.next_text));
    if (!c.error) {
      ASSERT_TRUE(set) << set.error().text();
      // A set built straight from the bare key lines is the reference: spaces, tabs and carriage
      // returns around the line must not change the ids.
      auto plain = build_manifest_keys(test_keys().current.key_line(), test_keys().next.key_line());
      EXPECT_EQ(set->current().id, plain->current().id);
      EXPECT_EQ(set->next().id, plain->next().id);
      // A case that loads has no error to compare, so the failure checks below are skipped.
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), *c.error);
    // The loader reports every key failure with one text and the precise one as its cause.
    auto trust = load_manifest_trust(c.current_text, c.next_text, "{}", "");
    ASSERT_FALSE(trust);
    EXPECT_EQ(trust.error().text(), "a built-in manifest key is malformed");
    EXPECT_EQ(trust.error().cause_text(), c.error->text());
  }
}

TEST(KeyLoading, ErrorTexts) {
  EXPECT_EQ(KeySetError::malformed(KeyRole::Current).text(), "the Current public key is malformed");
  EXPECT_EQ(KeySetError::malformed(KeyRole::Next).text(), "the Next public key is malformed");
  EXPECT_EQ(KeySetError::duplicate().text(), "the current and next keys share a key or key id");
  EXPECT_EQ(TrustError(KeySetError::malformed(KeyRole::Next)).debug(), "Key(Malformed(Next))");
  EXPECT_EQ(TrustError(KeySetError::duplicate()).debug(), "Key(Duplicate)");
}

TEST(KeyLoading, TheKeyLineIsTheSecondLine) {
  // Lines after the second are ignored.
  EXPECT_EQ(builtin_key_line("a\nb\nc\n"), "b");
  EXPECT_EQ(builtin_key_line("a\r\nb\r\n"), "b");
  EXPECT_EQ(builtin_key_line("a\nb"), "b");
  // A text without a second line gives an empty string, not an error. The failure comes later,
  // when build_manifest_keys reports the empty line as malformed together with its role.
  EXPECT_EQ(builtin_key_line("a\n"), "");
  EXPECT_EQ(builtin_key_line("a"), "");
}

TEST(KeyLoading, TheInstallerIsCopiedUnchecked) {
  // A successful load says nothing about the installer manifest: text that is neither JSON nor a
  // signature passes through unchanged. Whoever uses it has to verify it first.
  auto trust = load_manifest_trust(test_keys().current.public_text, test_keys().next.public_text, "not json",
                                   "not a signature");
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->installer.bytes, "not json");
  EXPECT_EQ(trust->installer.signature, "not a signature");
}

// ---------------------------------------------------------------------------------------------------------
// The trust data of this build.

TEST(BuiltinTrust, LoadsAndItsInstallerManifestIsTrusted) {
  auto trust = load_builtin_manifest_trust();
  ASSERT_TRUE(trust) << trust.error().debug();
  EXPECT_EQ(trust->installer.bytes, builtin::installer_manifest());
  EXPECT_EQ(trust->installer.signature, builtin::installer_signature());

  // Needed besides the load, which copies the installer bytes and signature without checking them.
  auto signer = verify_manifest_signature(trust->keys, trust->installer.bytes, trust->installer.signature);
  ASSERT_TRUE(signer) << to_string(signer.error());
  EXPECT_EQ(signer->role, KeyRole::Current);

  // minisign agrees, with the embedded public key.
  TempDir dir;
  write_file(dir.path() / "current.pub", std::string(builtin::current_key_text()));
  // The pair gets just the public key file and its text, because checking a signature needs no
  // secret key.
  const MinisignKeyPair current{dir.path() / "current.pub", {}, std::string(builtin::current_key_text())};
  EXPECT_TRUE(minisign_verifies(current, trust->installer.bytes, trust->installer.signature, dir.path()));

  // Uses the embedded keys and the catalogue check, so the installer must pass the candidate check
  // and not merely its signature. The context also collects rejections, and an accepted candidate
  // must leave none.
  ChoiceContext context{{}, trust->keys, {}, check_catalogue_shim};
  auto verified = verify_manifest_candidate(context, trust->installer, CandidateSource::Installer);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(context.rejections.empty());
}

// The numbers pin the content of the embedded manifest, so a change to that manifest has to be
// matched here.
TEST(BuiltinTrust, InstallerManifestContent) {
  auto m = contracts::deserialize_manifest(builtin::installer_manifest());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sequence, 1u);
  EXPECT_EQ(m->min_version.str(), "0.0.0");
  // Compares the span between the two times and not the dates, so a manifest issued on another day
  // passes if it still lasts 90 days.
  EXPECT_EQ(m->expires.seconds - m->issued_at.seconds, std::chrono::days(90));
  EXPECT_EQ(m->egress.allowlist.size(), 6u);
  EXPECT_TRUE(m->messages.empty());
  ASSERT_TRUE(m->telemetry);
  EXPECT_EQ(m->telemetry->crash_reports, true);
  ASSERT_TRUE(m->features);
  EXPECT_EQ(m->features->validation, false);
  ASSERT_EQ(m->taxonomy_sets.size(), 12u);
  for (const auto& s : m->taxonomy_sets) {
    EXPECT_EQ(s.owner, "SBR-NL") << s.id;
    EXPECT_EQ(s.entrypoint_prefixes.size(), 1u) << s.id;
  }
  EXPECT_TRUE(check_catalogue(*m));
  // The signature covers the exact bytes, so losing the final line feed would make it invalid
  // although the JSON would read the same.
  EXPECT_TRUE(builtin::installer_manifest().ends_with("}\n"));

  // The trusted comment names the sequence and the issue time.
  auto sig = parse_minisign_signature(builtin::installer_signature());
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->algorithm, SignatureAlgorithm::Prehashed);
  // Built from the parsed issue time, so the comment and the manifest cannot drift apart
  // unnoticed.
  EXPECT_EQ(sig->trusted_comment, "sequence:1\tissuedAt:" + json::format_rfc3339(m->issued_at));
}

TEST(BuiltinTrust, RequirementsFollowTheCatalogueTable) {
  auto m = contracts::deserialize_manifest(builtin::installer_manifest());
  ASSERT_TRUE(m);
  auto map = validate_catalogue(m->taxonomy_sets);
  ASSERT_TRUE(map);
  // Keeps the order in which a set lists its requirements. The comparisons below therefore check
  // order as well: kvk-2025 names rj-2025 before bw2-titel9-2025.
  auto requires_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : map->at(id).requires_sets) out.push_back(r.str());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(requires_of("rj-2025"), (V{"bw2-titel9-2025", "ncgc-2025"}));
  EXPECT_EQ(requires_of("ww-2025"), (V{"bw2-titel9-2025", "rj-2025"}));
  EXPECT_EQ(requires_of("kvk-2025"), (V{"rj-2025", "bw2-titel9-2025", "ncgc-2025", "wnt-2025", "ww-2025"}));
  EXPECT_EQ(requires_of("kvk-2024"), (V{"rj-2024", "wnt-2024"}));
  // These eight ids and the four checked above make up the twelve sets of the manifest.
  for (const char* none : {"bw2-titel9-2025", "ncgc-2025", "wnt-2025", "rj-2024", "wnt-2024", "nt20-ocw-2025",
                           "nt19-ocw-2024", "nt18-ocw-2023"}) {
    EXPECT_TRUE(requires_of(none).empty()) << none;
  }

  // kvk-2025 brings its whole closure, each set after those it requires.
  auto closure = resolve_required_sets(*map, {"kvk-2025"});
  ASSERT_TRUE(closure) << closure.error().text();
  V ids;
  for (const auto* s : *closure) ids.push_back(s->id.str());
  EXPECT_EQ(ids, (V{"bw2-titel9-2025", "ncgc-2025", "rj-2025", "wnt-2025", "ww-2025", "kvk-2025"}));
}

}  // namespace
}  // namespace qen::manifest::testing
