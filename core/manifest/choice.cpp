/*
 * Picks one manifest from up to three signed candidates. `choose_manifest` puts each candidate
 * through `verify_manifest_candidate`, which calls `verify_manifest_signature` before it parses
 * anything. Rejections and revoked keys gather in the shared `ChoiceContext`, so order matters:
 * stored and installer are verified first, then the Current key may be revoked, then a winner is
 * picked, and only then is the fetched candidate examined against the extended revocations.
 */
#include "core/manifest/choice.h"

#include "core/manifest/catalogue.h"
#include "core/manifest/minisign.h"

namespace qen::manifest {

std::string_view to_string(CandidateSource source) {
  switch (source) {
    case CandidateSource::Fetched:
      return "Fetched";
    case CandidateSource::Stored:
      return "Stored";
    case CandidateSource::Installer:
      return "Installer";
  }
  return "Installer";
}

std::string_view to_string(SignatureProblem problem) {
  switch (problem) {
    case SignatureProblem::Malformed:
      return "Malformed";
    case SignatureProblem::UnknownKey:
      return "UnknownKey";
    case SignatureProblem::Legacy:
      return "Legacy";
    case SignatureProblem::Invalid:
      return "Invalid";
  }
  return "Malformed";
}

// The offset places the other kinds after the four signature problems: RevokedKey is 1 + 3 = 4 and
// Unusable is 6 + 3 = 9. Reordering either enum changes these values.
std::uint8_t RejectionReason::value() const {
  if (kind_ == Kind::Signature) return static_cast<std::uint8_t>(problem_);
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind_) + 3);
}

std::string RejectionReason::debug() const {
  switch (kind_) {
    case Kind::Signature:
      return "Signature(" + std::string(to_string(problem_)) + ")";
    case Kind::RevokedKey:
      return "RevokedKey";
    case Kind::Malformed:
      return "Malformed";
    case Kind::Draft:
      return "Draft";
    case Kind::Expired:
      return "Expired";
    case Kind::NotNewer:
      return "NotNewer";
    case Kind::Unusable:
      return "Unusable";
  }
  return "Malformed";
}

std::string CandidateRejection::debug() const {
  return "CandidateRejection { source: " + std::string(to_string(source)) + ", reason: " + reason.debug() +
         " }";
}

std::expected<Signer, SignatureProblem> verify_manifest_signature(const ManifestKeySet& keys,
                                                                  std::string_view bytes,
                                                                  std::string_view signature) {
  auto parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(SignatureProblem::Malformed);
  for (const ManifestKey& key : keys.keys) {
    // The key id in the signature only selects a key. The first key with that id decides the
    // outcome, and UnknownKey is left for signatures that match none.
    if (key.key_id != parsed->key_id) continue;
    switch (verify_minisign(key.public_key, *parsed, bytes)) {
      case SignatureCheck::Legacy:
        return std::unexpected(SignatureProblem::Legacy);
      case SignatureCheck::Invalid:
        return std::unexpected(SignatureProblem::Invalid);
      case SignatureCheck::Valid:
        return Signer{key.id, key.role};
    }
  }
  return std::unexpected(SignatureProblem::UnknownKey);
}

std::optional<VerifiedManifest> verify_manifest_candidate(ChoiceContext& context,
                                                          const ManifestCandidate& candidate,
                                                          CandidateSource source) {
  auto reject = [&](RejectionReason reason) -> std::optional<VerifiedManifest> {
    context.rejections.push_back(CandidateRejection{source, reason});
    return std::nullopt;
  };
  // The document is parsed only once its bytes are verified and its signer is known not to be
  // revoked.
  auto signer = verify_manifest_signature(context.keys, candidate.bytes, candidate.signature);
  if (!signer) return reject(RejectionReason::signature(signer.error()));
  if (context.revoked.contains(signer->id)) return reject(RejectionReason::revoked_key());
  auto manifest = contracts::deserialize_manifest(candidate.bytes);
  if (!manifest) return reject(RejectionReason::malformed());
  // A manifest without a draft field counts as not a draft.
  if (manifest->draft.value_or(false)) return reject(RejectionReason::draft());
  if (context.usable && !context.usable(*manifest)) return reject(RejectionReason::unusable());
  return VerifiedManifest{std::move(*manifest), candidate, std::move(signer->id), signer->role};
}

std::expected<ChosenManifest, std::vector<CandidateRejection>> choose_manifest(
    ChoiceContext& context, const ChoiceCandidates& candidates, json::UtcTime now) {
  struct Kept {
    VerifiedManifest manifest;
    CandidateSource source;
  };
  // Stored goes in before installer, which fixes the order of rejections and who wins a tie below.
  std::vector<Kept> kept;
  if (candidates.stored) {
    if (auto v = verify_manifest_candidate(context, *candidates.stored, CandidateSource::Stored)) {
      kept.push_back(Kept{std::move(*v), CandidateSource::Stored});
    }
  }
  if (auto v = verify_manifest_candidate(context, candidates.installer, CandidateSource::Installer)) {
    kept.push_back(Kept{std::move(*v), CandidateSource::Installer});
  }

  const std::string& current_id = context.keys.current().id;
  // Must finish before a winner is picked. With stored signed by Current at sequence 9 and
  // installer signed by Next at 5, Current is revoked here, stored is rejected below and installer
  // wins despite its lower number.
  for (const Kept& k : kept) {
    if (k.manifest.signer_role == KeyRole::Next) {
      context.revoked.insert(current_id);
      break;
    }
  }

  std::optional<Kept> winner;
  for (Kept& k : kept) {
    // Checked again because the loop above may have revoked a key that was still accepted when the
    // candidate was verified.
    if (context.revoked.contains(k.manifest.signer_id)) {
      context.rejections.push_back(CandidateRejection{k.source, RejectionReason::revoked_key()});
      continue;
    }
    // The strict comparison leaves the earlier entry in place when sequences are equal, for
    // example 7 and 7.
    if (!winner || k.manifest.manifest.sequence > winner->manifest.manifest.sequence) winner = std::move(k);
  }

  if (candidates.fetched) {
    if (auto fetched = verify_manifest_candidate(context, *candidates.fetched, CandidateSource::Fetched)) {
      // Expiry is tested only for the fetched candidate, so an expired stored or installer
      // manifest can still win. One that expires exactly at `now` counts as expired.
      if (fetched->manifest.expires <= now) {
        context.rejections.push_back(
            CandidateRejection{CandidateSource::Fetched, RejectionReason::expired()});
      } else if (!winner ||
                 (fetched->signer_role == KeyRole::Next &&
                  winner->manifest.signer_role == KeyRole::Current) ||
                 fetched->manifest.sequence > winner->manifest.manifest.sequence) {
        winner = Kept{std::move(*fetched), CandidateSource::Fetched};
      } else {
        context.rejections.push_back(
            CandidateRejection{CandidateSource::Fetched, RejectionReason::not_newer()});
      }
    }
  }

  if (!winner) return std::unexpected(context.rejections);
  // Covers a fetched winner signed by Next, which the earlier loop never saw. It has to come
  // before the return, which copies the revoked keys into the result.
  if (winner->manifest.signer_role == KeyRole::Next) context.revoked.insert(current_id);
  return ChosenManifest{std::move(winner->manifest), context.rejections, context.revoked, winner->source};
}

bool check_catalogue_shim(const contracts::Manifest& manifest) { return check_catalogue(manifest); }

}  // namespace qen::manifest
