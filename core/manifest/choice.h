#pragma once
// Which signed manifest is trusted: signature verification against the two built-in keys, the document
// checks, and the choice among the fetched, stored and installer candidates with the key ratchet.
//
// A candidate must carry a valid pre-hashed minisign signature by the Current or the Next key, must not be
// signed by a revoked key, must be a manifest document that is not a draft and must have a usable
// catalogue. Among the stored and installer survivors the highest sequence wins (the stored one on a tie);
// a fetched candidate then replaces that winner when it has not expired and is newer, or is signed by the
// Next key while the winner is signed by the Current key. Whenever a verified stored or installer
// manifest, or the winner, is signed by the Next key, the Current key is revoked.
//
// Nothing here fails: every candidate turned away leaves a `CandidateRejection`, in the order rejections
// happen. Pure apart from the context it is given.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contracts/json/rfc3339.h"
#include "contracts/records/manifest.h"
#include "core/manifest/store.h"
#include "core/manifest/trust.h"

namespace qen::manifest {

enum class CandidateSource : std::uint8_t { Fetched = 0, Stored = 1, Installer = 2 };
enum class SignatureProblem : std::uint8_t { Malformed = 0, UnknownKey = 1, Legacy = 2, Invalid = 3 };

// "Fetched", "Stored", "Installer" / "Malformed", "UnknownKey", "Legacy", "Invalid".
std::string_view to_string(CandidateSource source);
std::string_view to_string(SignatureProblem problem);

// Why a candidate was turned away. Its value is the problem's own value (0 to 3) for a signature
// problem, else 4 to 9.
class RejectionReason {
 public:
  enum class Kind : std::uint8_t { Signature, RevokedKey, Malformed, Draft, Expired, NotNewer, Unusable };

  static RejectionReason signature(SignatureProblem p) { return RejectionReason(Kind::Signature, p); }
  static RejectionReason revoked_key() { return RejectionReason(Kind::RevokedKey); }
  static RejectionReason malformed() { return RejectionReason(Kind::Malformed); }
  static RejectionReason draft() { return RejectionReason(Kind::Draft); }
  static RejectionReason expired() { return RejectionReason(Kind::Expired); }
  static RejectionReason not_newer() { return RejectionReason(Kind::NotNewer); }
  static RejectionReason unusable() { return RejectionReason(Kind::Unusable); }

  Kind kind() const { return kind_; }
  // The signature problem (Signature only).
  SignatureProblem problem() const { return problem_; }
  std::uint8_t value() const;
  // "Signature(Invalid)", "RevokedKey", ...
  std::string debug() const;
  friend bool operator==(const RejectionReason&, const RejectionReason&) = default;

 private:
  explicit RejectionReason(Kind k, SignatureProblem p = SignatureProblem::Malformed)
      : kind_(k), problem_(p) {}
  Kind kind_;
  SignatureProblem problem_;
};

struct CandidateRejection {
  CandidateSource source = CandidateSource::Fetched;
  RejectionReason reason = RejectionReason::malformed();
  // "CandidateRejection { source: Stored, reason: Signature(Invalid) }".
  std::string debug() const;
  friend bool operator==(const CandidateRejection&, const CandidateRejection&) = default;
};

// The key that verified a signature.
struct Signer {
  std::string id;  // `ManifestKey::id`
  KeyRole role = KeyRole::Current;
  friend bool operator==(const Signer&, const Signer&) = default;
};

// A candidate that passed every check of `verify_manifest_candidate`.
struct VerifiedManifest {
  contracts::Manifest manifest;
  ManifestCandidate candidate;
  std::string signer_id;
  KeyRole signer_role = KeyRole::Current;
};

using UsabilityPredicate = std::function<bool(const contracts::Manifest&)>;

// The context of one choice, changed in place.
struct ChoiceContext {
  std::vector<CandidateRejection> rejections;
  const ManifestKeySet& keys;
  RevokedKeys revoked;
  UsabilityPredicate usable;  // none: every manifest is usable
};

struct ChoiceCandidates {
  ManifestCandidate installer;
  std::optional<ManifestCandidate> fetched;
  std::optional<ManifestCandidate> stored;
};

struct ChosenManifest {
  VerifiedManifest winner;
  std::vector<CandidateRejection> rejections;
  RevokedKeys revoked;
  CandidateSource source = CandidateSource::Installer;
};

// The key (Current, then Next) whose key id the signature names and whose key verifies it.
std::expected<Signer, SignatureProblem> verify_manifest_signature(const ManifestKeySet& keys,
                                                                  std::string_view bytes,
                                                                  std::string_view signature);

// Signature, revocation, document, draft and usability checks, in that order; a failure appends one
// rejection and gives nothing. Does not look at `expires`.
std::optional<VerifiedManifest> verify_manifest_candidate(ChoiceContext& context,
                                                          const ManifestCandidate& candidate,
                                                          CandidateSource source);

// The choice at `now`. With no survivor, the rejection list.
std::expected<ChosenManifest, std::vector<CandidateRejection>> choose_manifest(
    ChoiceContext& context, const ChoiceCandidates& candidates, json::UtcTime now);

// The usability predicate of the refresh: `check_catalogue` of the candidate's manifest.
bool check_catalogue_shim(const contracts::Manifest& manifest);

}  // namespace qen::manifest
