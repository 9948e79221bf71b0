// The egress enumerations and their UI-record namesakes: beyond the header's ordinal assertions, each
// pair must also be spelled the same on the wire.

#include <gtest/gtest.h>

#include <string>

#include "egress/ui_record_enums.h"

namespace qen::egress {
namespace {

TEST(UiRecordEnums, EveryDecisionAndPurposeKeepsItsTextAcrossTheMapping) {
  // The values are listed by hand, so a new enumerator is covered only once it is added here.
  for (auto d : {NetLogDecision::Trusted, NetLogDecision::Allowed, NetLogDecision::Refused}) {
    EXPECT_EQ(contracts::to_string(to_contract(d)), to_string(d));
    // The round trip fails if two values are mapped onto the same counterpart.
    EXPECT_EQ(from_contract(to_contract(d)), d);
  }
  for (auto p : {NetLogPurpose::Taxonomy, NetLogPurpose::Asset, NetLogPurpose::Manifest,
                 NetLogPurpose::Update, NetLogPurpose::CrashReport}) {
    EXPECT_EQ(contracts::to_string(to_contract(p)), to_string(p));
    EXPECT_EQ(from_contract(to_contract(p)), p);
  }
}

TEST(UiRecordEnums, AConsentDecisionFromTheUiIsAppliedAsThatAnswer) {
  struct Case {
    contracts::AnswerConsentRequestDecision decision;
    std::string text;
    bool stored;  // handed back for the allowed-hosts store
    HostClass after;
  };
  const Case cases[] = {
      {contracts::AnswerConsentRequestDecision::Once, "once", false, HostClass::AllowedOnce},
      {contracts::AnswerConsentRequestDecision::Always, "always", true, HostClass::AlwaysAllowed},
      {contracts::AnswerConsentRequestDecision::Cancel, "cancel", false, HostClass::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contracts::to_string(c.decision), c.text);
    // A fresh policy for each case keeps an earlier "always" answer from deciding a later one.
    HostPolicy policy;
    // The answer changes the policy in place, and the return value only says whether there is
    // something to store. "once" therefore returns nothing although the host is now AllowedOnce;
    // only "always" does both.
    const auto stored = apply_consent_answer(policy, "new.example", from_contract(c.decision));
    EXPECT_EQ(stored.has_value(), c.stored);
    EXPECT_EQ(classify_host(policy, "new.example"), c.after);
    EXPECT_EQ(to_contract(from_contract(c.decision)), c.decision);
  }
}

}  // namespace
}  // namespace qen::egress
