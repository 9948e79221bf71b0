// The choice among the stored, installer and fetched manifests, and the key ratchet it drives.

#include <gtest/gtest.h>

#include "core/manifest/choice.h"
#include "core/manifest/service.h"
#include "tests/core/manifest/manifest_test_env.h"

namespace qen::manifest::testing {
namespace {

// Puts up to three signed manifests, from the installer, the store and a fetch, through the choice
// and checks which one wins, why the others were refused and which keys end up revoked. Each
// candidate is a document signed with a test key; it has to pass the signature, key, format, draft
// and catalogue checks before its sequence counts. A manifest signed by the Next key that is
// accepted revokes the Current key, which outweighs sequence numbers. Time is passed in as this
// fixed instant, so the expiry cases do not depend on the clock.
const json::UtcTime kNow = *json::parse_rfc3339("2026-06-01T12:00:00Z");

// Signs exactly the bytes the document renders to. Anything changed afterwards breaks the
// signature.
ManifestCandidate by_current(const Doc& d) { return signed_candidate(test_keys().current, d.json()); }
ManifestCandidate by_next(const Doc& d) { return signed_candidate(test_keys().next, d.json()); }
// Only the sequence differs from the default document, so the number identifies the winner in the
// expectations.
Doc seq(std::uint64_t n) {
  Doc d;
  d.sequence = n;
  return d;
}

using R = CandidateRejection;
constexpr auto Fetched = CandidateSource::Fetched;
constexpr auto Stored = CandidateSource::Stored;
constexpr auto Installer = CandidateSource::Installer;

struct ChoiceCase {
  std::string name;
  // Filled in the order installer, fetched, stored. The installer is always present, and the other
  // two may be empty.
  ChoiceCandidates candidates;
  std::optional<CandidateSource> winner;  // none: nothing can be trusted
  std::uint64_t winner_sequence = 0;
  // Compared as an ordered list, so the sequence in which candidates are judged is part of the
  // expectation.
  std::vector<CandidateRejection> rejections;
  // Whether the Current key must be in the revoked set once the choice is made.
  bool current_revoked = false;
};

// Documents that are refused for one property carry a sequence above the installer's 1, so they
// would have won without that property and the refusal is what the case shows.
std::vector<ChoiceCase> choice_cases() {
  Doc expired = seq(7);
  expired.expires = "2026-06-01T12:00:00Z";  // equal to now
  Doc expired_next = seq(2);
  expired_next.expires = "2026-01-01T00:00:00Z";
  Doc later_expiry = seq(7);
  // One nanosecond after `kNow`. Expiry is compared at full precision, and a rounded comparison
  // would call this document expired.
  later_expiry.expires = "2026-06-01T12:00:00.000000001Z";
  Doc draft = seq(5);
  // The draft field takes a raw JSON token, which lets the cases tell true, false and null apart.
  // Only true makes a draft.
  draft.draft = "true";
  Doc not_draft = seq(5);
  not_draft.draft = "false";
  Doc null_draft = seq(5);
  null_draft.draft = "null";
  Doc unusable = seq(5);
  // Well-formed JSON that the reader accepts, so it gets as far as the catalogue check and fails
  // there on the missing set "gone".
  unusable.taxonomy_sets =
      R"([{"id": "a", "name": "A", "owner": "o", "year": 1, "entrypointPrefixes": ["x"], "requiresSets": ["gone"], "zips": []}])";
  Doc cycle = seq(5);
  cycle.taxonomy_sets =
      R"([{"id": "a", "name": "A", "owner": "o", "year": 1, "entrypointPrefixes": [], "requiresSets": ["a"], "zips": []}])";
  Doc empty_catalogue = seq(5);
  empty_catalogue.taxonomy_sets = "[]";
  // The signature is valid for these bytes, so the refusal has to come from reading the document,
  // not from the signature.
  const ManifestCandidate not_json = signed_candidate(test_keys().current, "not a manifest");
  // The version is altered before signing, which keeps the signature valid. The length 18 covers
  // `"schemaVersion": 1` exactly; if the rendered text no longer contained it, `replace` would
  // throw on the npos position rather than leave the document unchanged.
  const ManifestCandidate bad_schema = signed_candidate(test_keys().current, [] {
    std::string s = seq(5).json();
    s.replace(s.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
    return s;
  }());
  const ManifestCandidate installer = by_current(seq(1));

  // Candidates are judged stored, installer, fetched, which is the order of the rejections
  // whatever the order of the fields. Losing on sequence costs the installer or stored manifest no
  // rejection, but a fetched one is recorded as not newer. Next outranks Current: a fetched Next
  // at 1 beats a stored Current at 9, and a stored Next at 2 leads to an installer at 8 being
  // refused for its key. An expired Next is dropped before it can revoke anything.
  return {
      {"first run: the installer alone", {installer, {}, {}}, Installer, 1, {}},
      {"a stored manifest with a higher sequence wins", {installer, {}, by_current(seq(5))}, Stored, 5, {}},
      {"on equal sequences the stored one wins", {installer, {}, by_current(seq(1))}, Stored, 1, {}},
      {"a higher installer wins over the stored one",
       {by_current(seq(3)), {}, by_current(seq(2))},
       Installer,
       3,
       {}},
      {"a newer fetched manifest wins", {installer, by_current(seq(6)), by_current(seq(5))}, Fetched, 6, {}},
      {"a fetched manifest with the same sequence and signer role is not newer",
       {installer, by_current(seq(5)), by_current(seq(5))},
       Stored,
       5,
       {R{Fetched, RejectionReason::not_newer()}}},
      {"a fetched manifest with a lower sequence loses to the stored one",
       {installer, by_current(seq(4)), by_current(seq(5))},
       Stored,
       5,
       {R{Fetched, RejectionReason::not_newer()}}},
      {"a fetched manifest expiring now has expired",
       {installer, by_current(expired), by_current(seq(5))},
       Stored,
       5,
       {R{Fetched, RejectionReason::expired()}}},
      {"a fetched manifest expiring a nanosecond later is in time",
       {installer, by_current(later_expiry), by_current(seq(5))},
       Fetched,
       7,
       {}},
      {"a fetched Next manifest beats a Current winner whatever the sequences",
       {installer, by_next(seq(1)), by_current(seq(9))},
       Fetched,
       1,
       {},
       true},
      {"a stored Next manifest revokes Current: the installer is refused even when newer",
       {by_current(seq(8)), {}, by_next(seq(2))},
       Stored,
       2,
       {R{Installer, RejectionReason::revoked_key()}},
       true},
      {"after that, a fetched Current manifest is refused for its key",
       {by_current(seq(8)), by_current(seq(9)), by_next(seq(2))},
       Stored,
       2,
       {R{Installer, RejectionReason::revoked_key()}, R{Fetched, RejectionReason::revoked_key()}},
       true},
      {"an expired fetched Next manifest revokes nothing",
       {installer, by_next(expired_next), by_current(seq(1))},
       Stored,
       1,
       {R{Fetched, RejectionReason::expired()}}},
      {"a key outside the set",
       {installer, signed_candidate(test_keys().stranger, seq(9).json()), {}},
       Installer,
       1,
       {R{Fetched, RejectionReason::signature(SignatureProblem::UnknownKey)}}},
      {"a legacy signature",
       {installer, {}, signed_candidate(test_keys().current, seq(9).json(), SignMode::Legacy)},
       Installer,
       1,
       {R{Stored, RejectionReason::signature(SignatureProblem::Legacy)}}},
      {"a changed byte after signing",
       {installer, {}, ManifestCandidate{seq(9).json() + " ", by_current(seq(9)).signature}},
       Installer,
       1,
       {R{Stored, RejectionReason::signature(SignatureProblem::Invalid)}}},
      {"a signature of three lines",
       {installer, {}, ManifestCandidate{seq(9).json(), "untrusted comment: x\nAAAA\ntrusted comment: y\n"}},
       Installer,
       1,
       {R{Stored, RejectionReason::signature(SignatureProblem::Malformed)}}},
      {"validly signed bytes that are not a manifest",
       {installer, not_json, {}},
       Installer,
       1,
       {R{Fetched, RejectionReason::malformed()}}},
      {"a document the reader refuses",
       {installer, bad_schema, {}},
       Installer,
       1,
       {R{Fetched, RejectionReason::malformed()}}},
      {"a draft", {installer, by_current(draft), {}}, Installer, 1, {R{Fetched, RejectionReason::draft()}}},
      {"draft false", {installer, by_current(not_draft), {}}, Fetched, 5, {}},
      {"draft null", {installer, by_current(null_draft), {}}, Fetched, 5, {}},
      {"a catalogue requiring a set it lacks",
       {installer, {}, by_current(unusable)},
       Installer,
       1,
       {R{Stored, RejectionReason::unusable()}}},
      {"a catalogue with a cycle",
       {installer, by_current(cycle), {}},
       Installer,
       1,
       {R{Fetched, RejectionReason::unusable()}}},
      {"an empty catalogue is usable", {installer, by_current(empty_catalogue), {}}, Fetched, 5, {}},
      {"nothing can be trusted: the list in its order",
       {ManifestCandidate{installer.bytes, ""}, by_current(draft), by_next(unusable)},
       std::nullopt,
       0,
       {R{Stored, RejectionReason::unusable()},
        R{Installer, RejectionReason::signature(SignatureProblem::Malformed)},
        R{Fetched, RejectionReason::draft()}}},
      {"a draft signed by a revoked key is refused for its key",
       {by_current(seq(1)), by_current(draft), by_next(seq(3))},
       Stored,
       3,
       {R{Installer, RejectionReason::revoked_key()}, R{Fetched, RejectionReason::revoked_key()}},
       true},
  };
}

TEST(Choice, CandidatesAndTheirOutcomes) {
  const auto keys = *build_manifest_keys(test_keys().current.key_line(), test_keys().next.key_line());
  for (auto& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, since the revoked keys and rejections gathered in one must
    // not affect the next.
    ChoiceContext context{{}, keys, {}, check_catalogue_shim};
    auto chosen = choose_manifest(context, c.candidates, kNow);
    // When no candidate survives, the error is the rejection list itself, covering all three
    // sources.
    if (!c.winner) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.rejections);
      continue;
    }
    ASSERT_TRUE(chosen) << ManifestError::no_trusted_manifest(chosen.error()).debug();
    EXPECT_EQ(chosen->source, *c.winner);
    EXPECT_EQ(chosen->winner.manifest.sequence, c.winner_sequence);
    EXPECT_EQ(chosen->rejections, c.rejections);
    EXPECT_EQ(chosen->revoked.contains(keys.current().id), c.current_revoked);
    // Accepting a Next manifest revokes Current but leaves Next usable, in every case of the
    // table.
    EXPECT_FALSE(chosen->revoked.contains(keys.next().id));
    // The winner keeps its bytes and signature exactly, and names its signer.
    const ManifestCandidate& expected = *c.winner == Fetched  ? *c.candidates.fetched
                                        : *c.winner == Stored ? *c.candidates.stored
                                                              : c.candidates.installer;
    EXPECT_EQ(chosen->winner.candidate, expected);
    // The signer id has to agree with the signer role, so the two cannot name different keys.
    EXPECT_EQ(chosen->winner.signer_id,
              chosen->winner.signer_role == KeyRole::Current ? keys.current().id : keys.next().id);
  }
}

// The bytes are signed correctly but are no manifest. Getting the revoked-key reason, not the
// malformed one, shows that the key is checked before parsing.
TEST(Choice, ARevokedKeyIsRefusedBeforeTheDocumentIsRead) {
  const auto keys = *build_manifest_keys(test_keys().current.key_line(), test_keys().next.key_line());
  // The third field starts with the Current key already revoked, as a previously accepted Next
  // manifest would leave it.
  ChoiceContext context{{}, keys, {keys.current().id}, check_catalogue_shim};
  auto v = verify_manifest_candidate(context, signed_candidate(test_keys().current, "not a manifest"),
                                     CandidateSource::Fetched);
  EXPECT_FALSE(v);
  EXPECT_EQ(context.rejections, (std::vector<R>{R{Fetched, RejectionReason::revoked_key()}}));
}

// This catalogue has both an empty prefix and a set requiring itself, either of which
// `check_catalogue` refuses. With no predicate in the context the step is skipped and the
// candidate verifies.
TEST(Choice, WithoutAPredicateEveryCatalogueIsUsable) {
  const auto keys = *build_manifest_keys(test_keys().current.key_line(), test_keys().next.key_line());
  Doc d;
  d.taxonomy_sets =
      R"([{"id": "a", "name": "A", "owner": "o", "year": 1, "entrypointPrefixes": [""], "requiresSets": ["a"], "zips": []}])";
  ChoiceContext context{{}, keys, {}, {}};
  EXPECT_TRUE(verify_manifest_candidate(context, by_current(d), CandidateSource::Stored));
}

// Pins the numbers and debug texts of the reasons, so renumbering or renaming one shows up here. A
// signature reason also prints the problem it carries, in brackets.
TEST(Choice, RejectionValuesAndDiagnostics) {
  EXPECT_EQ(RejectionReason::signature(SignatureProblem::Invalid).value(), 3);
  EXPECT_EQ(RejectionReason::revoked_key().value(), 4);
  EXPECT_EQ(RejectionReason::unusable().value(), 9);
  EXPECT_EQ((R{Stored, RejectionReason::signature(SignatureProblem::Invalid)}).debug(),
            "CandidateRejection { source: Stored, reason: Signature(Invalid) }");
  EXPECT_EQ((R{Fetched, RejectionReason::not_newer()}).debug(),
            "CandidateRejection { source: Fetched, reason: NotNewer }");
}

}  // namespace
}  // namespace qen::manifest::testing
