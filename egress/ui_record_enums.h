#pragma once
// The enumerations egress shares with the UI records, and the one mapping between each pair: the network
// log's decision and purpose (contracts' `NetLogDecision` / `NetLogPurpose` in ui_results.h) and the
// consent answer (contracts' `AnswerConsentRequestDecision` in ui_requests.h). Whatever passes a value
// between the two sides maps it here; the assertions below hold the two spellings of every enumerator
// together, so that adding or reordering one on either side cannot go unnoticed.
//
// Header only, for the desktop bridge (target `qen_egress_ui_records`).

#include "contracts/generated/ui_requests.h"
#include "contracts/generated/ui_results.h"
#include "egress/host_policy.h"
#include "egress/net_log.h"

namespace qen::egress {

constexpr contracts::NetLogDecision to_contract(NetLogDecision d) {
  switch (d) {
    case NetLogDecision::Trusted:
      return contracts::NetLogDecision::Trusted;
    case NetLogDecision::Allowed:
      return contracts::NetLogDecision::Allowed;
    case NetLogDecision::Refused:
      return contracts::NetLogDecision::Refused;
  }
  return contracts::NetLogDecision::Refused;
}

constexpr NetLogDecision from_contract(contracts::NetLogDecision d) {
  switch (d) {
    case contracts::NetLogDecision::Trusted:
      return NetLogDecision::Trusted;
    case contracts::NetLogDecision::Allowed:
      return NetLogDecision::Allowed;
    case contracts::NetLogDecision::Refused:
      return NetLogDecision::Refused;
  }
  return NetLogDecision::Refused;
}

constexpr contracts::NetLogPurpose to_contract(NetLogPurpose p) {
  switch (p) {
    case NetLogPurpose::Taxonomy:
      return contracts::NetLogPurpose::Taxonomy;
    case NetLogPurpose::Asset:
      return contracts::NetLogPurpose::Asset;
    case NetLogPurpose::Manifest:
      return contracts::NetLogPurpose::Manifest;
    case NetLogPurpose::Update:
      return contracts::NetLogPurpose::Update;
    case NetLogPurpose::CrashReport:
      return contracts::NetLogPurpose::CrashReport;
  }
  return contracts::NetLogPurpose::Taxonomy;
}

constexpr NetLogPurpose from_contract(contracts::NetLogPurpose p) {
  switch (p) {
    case contracts::NetLogPurpose::Taxonomy:
      return NetLogPurpose::Taxonomy;
    case contracts::NetLogPurpose::Asset:
      return NetLogPurpose::Asset;
    case contracts::NetLogPurpose::Manifest:
      return NetLogPurpose::Manifest;
    case contracts::NetLogPurpose::Update:
      return NetLogPurpose::Update;
    case contracts::NetLogPurpose::CrashReport:
      return NetLogPurpose::CrashReport;
  }
  return NetLogPurpose::Taxonomy;
}

constexpr contracts::AnswerConsentRequestDecision to_contract(ConsentAnswer a) {
  switch (a) {
    case ConsentAnswer::Once:
      return contracts::AnswerConsentRequestDecision::Once;
    case ConsentAnswer::Always:
      return contracts::AnswerConsentRequestDecision::Always;
    case ConsentAnswer::Cancel:
      return contracts::AnswerConsentRequestDecision::Cancel;
  }
  return contracts::AnswerConsentRequestDecision::Cancel;
}

constexpr ConsentAnswer from_contract(contracts::AnswerConsentRequestDecision a) {
  switch (a) {
    case contracts::AnswerConsentRequestDecision::Once:
      return ConsentAnswer::Once;
    case contracts::AnswerConsentRequestDecision::Always:
      return ConsentAnswer::Always;
    case contracts::AnswerConsentRequestDecision::Cancel:
      return ConsentAnswer::Cancel;
  }
  return ConsentAnswer::Cancel;
}

namespace detail {

// Each enumerator maps to its namesake with the same ordinal, and back to itself.
template <class Ours, class Theirs>
constexpr bool pairs_with(Ours ours, Theirs theirs) {
  return to_contract(ours) == theirs && from_contract(theirs) == ours &&
         static_cast<unsigned>(ours) == static_cast<unsigned>(theirs);
}

}  // namespace detail

static_assert(detail::pairs_with(NetLogDecision::Trusted, contracts::NetLogDecision::Trusted));
static_assert(detail::pairs_with(NetLogDecision::Allowed, contracts::NetLogDecision::Allowed));
static_assert(detail::pairs_with(NetLogDecision::Refused, contracts::NetLogDecision::Refused));
// The last enumerator on both sides: one added to either side breaks this.
static_assert(static_cast<unsigned>(NetLogDecision::Refused) == 2 &&
              static_cast<unsigned>(contracts::NetLogDecision::Refused) == 2);

static_assert(detail::pairs_with(NetLogPurpose::Taxonomy, contracts::NetLogPurpose::Taxonomy));
static_assert(detail::pairs_with(NetLogPurpose::Asset, contracts::NetLogPurpose::Asset));
static_assert(detail::pairs_with(NetLogPurpose::Manifest, contracts::NetLogPurpose::Manifest));
static_assert(detail::pairs_with(NetLogPurpose::Update, contracts::NetLogPurpose::Update));
static_assert(detail::pairs_with(NetLogPurpose::CrashReport, contracts::NetLogPurpose::CrashReport));
static_assert(static_cast<unsigned>(NetLogPurpose::CrashReport) == 4 &&
              static_cast<unsigned>(contracts::NetLogPurpose::CrashReport) == 4);

static_assert(detail::pairs_with(ConsentAnswer::Once, contracts::AnswerConsentRequestDecision::Once));
static_assert(detail::pairs_with(ConsentAnswer::Always, contracts::AnswerConsentRequestDecision::Always));
static_assert(detail::pairs_with(ConsentAnswer::Cancel, contracts::AnswerConsentRequestDecision::Cancel));
static_assert(static_cast<unsigned>(ConsentAnswer::Cancel) == 2 &&
              static_cast<unsigned>(contracts::AnswerConsentRequestDecision::Cancel) == 2);

}  // namespace qen::egress
