// A job's host policy: classification order and consent answers.

#include <gtest/gtest.h>

#include "egress/host_policy.h"

namespace qen::egress {
namespace {

TEST(HostPolicyBuild, AllowlistIsNormalisedAndBadEntriesDropped) {
  const auto p = make_host_policy({"Taxonomies.Example.", "b\xC3\xBC" "cher.de", "127.0.0.1", "localhost",
                                   "host:443", "[::1]", "a b"},
                                  {"kept.example", "Stored.As.Is"});
  EXPECT_EQ(p.trusted, (std::set<std::string, std::less<>>{"taxonomies.example", "xn--bcher-kva.de"}));
  EXPECT_EQ(p.always_allowed, (std::set<std::string, std::less<>>{"kept.example", "Stored.As.Is"}));
  EXPECT_TRUE(p.allowed_once.empty());
  EXPECT_TRUE(p.refused.empty());
}

TEST(ClassifyHost, OrderOfTheSetsAndExactMatch) {
  auto p = make_host_policy({"trusted.example"}, {"always.example"});
  EXPECT_EQ(classify_host(p, "trusted.example"), HostClass::Trusted);
  EXPECT_EQ(classify_host(p, "always.example"), HostClass::AlwaysAllowed);
  EXPECT_EQ(classify_host(p, "other.example"), HostClass::NeedsConsent);
  // Names reach the policy normalised; an unnormalised spelling is not the same host.
  EXPECT_EQ(classify_host(p, "Trusted.example"), HostClass::NeedsConsent);
  EXPECT_EQ(classify_host(p, "trusted.example."), HostClass::NeedsConsent);

  EXPECT_EQ(apply_consent_answer(p, "once.example", ConsentAnswer::Once), std::nullopt);
  EXPECT_EQ(classify_host(p, "once.example"), HostClass::AllowedOnce);
  // Trusted beats always-allowed beats allowed-once.
  p.always_allowed.insert("trusted.example");
  p.allowed_once.insert("always.example");
  EXPECT_EQ(classify_host(p, "trusted.example"), HostClass::Trusted);
  EXPECT_EQ(classify_host(p, "always.example"), HostClass::AlwaysAllowed);

  EXPECT_TRUE(admits(HostClass::Trusted));
  EXPECT_TRUE(admits(HostClass::AlwaysAllowed));
  EXPECT_TRUE(admits(HostClass::AllowedOnce));
  EXPECT_FALSE(admits(HostClass::NeedsConsent));
  EXPECT_FALSE(admits(HostClass::Refused));
}

TEST(ClassifyHost, EmptyPolicyNeedsConsentForEveryHost) {
  const HostPolicy p = make_host_policy({}, {});
  for (const char* h : {"a.example", "example.com", "xn--bcher-kva.de"}) {
    EXPECT_EQ(classify_host(p, h), HostClass::NeedsConsent);
  }
}

TEST(ConsentAnswers, CancelIsFinalEvenForTrustedHosts) {
  auto p = make_host_policy({"trusted.example"}, {});
  EXPECT_EQ(apply_consent_answer(p, "trusted.example", ConsentAnswer::Cancel), std::nullopt);
  EXPECT_EQ(classify_host(p, "trusted.example"), HostClass::Refused);
  // A later "always" is neither applied nor handed out for storing.
  EXPECT_EQ(apply_consent_answer(p, "trusted.example", ConsentAnswer::Always), std::nullopt);
  EXPECT_EQ(apply_consent_answer(p, "trusted.example", ConsentAnswer::Once), std::nullopt);
  EXPECT_EQ(classify_host(p, "trusted.example"), HostClass::Refused);
  EXPECT_FALSE(p.always_allowed.contains("trusted.example"));
  EXPECT_FALSE(p.allowed_once.contains("trusted.example"));
}

TEST(ConsentAnswers, AlwaysIsReturnedForTheStoreAndOnceTwiceChangesNothing) {
  auto p = make_host_policy({}, {});
  EXPECT_EQ(apply_consent_answer(p, "new.example", ConsentAnswer::Always), "new.example");
  EXPECT_EQ(classify_host(p, "new.example"), HostClass::AlwaysAllowed);

  EXPECT_EQ(apply_consent_answer(p, "o.example", ConsentAnswer::Once), std::nullopt);
  const HostPolicy before = p;
  EXPECT_EQ(apply_consent_answer(p, "o.example", ConsentAnswer::Once), std::nullopt);
  EXPECT_EQ(p, before);

  // A host allowed once and then refused is refused.
  EXPECT_EQ(apply_consent_answer(p, "o.example", ConsentAnswer::Cancel), std::nullopt);
  EXPECT_EQ(classify_host(p, "o.example"), HostClass::Refused);
}

TEST(ConsentAnswers, AUiDecisionIsAppliedAsThatAnswer) {
  struct Case {
    ConsentAnswer decision;
    std::string text;
    bool stored;  // handed back for the allowed-hosts store
    HostClass after;
  };
  const Case cases[] = {
      {ConsentAnswer::Once, "once", false, HostClass::AllowedOnce},
      {ConsentAnswer::Always, "always", true, HostClass::AlwaysAllowed},
      {ConsentAnswer::Cancel, "cancel", false, HostClass::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contracts::to_string(c.decision), c.text);
    HostPolicy policy;
    const auto stored = apply_consent_answer(policy, "new.example", c.decision);
    EXPECT_EQ(stored.has_value(), c.stored);
    EXPECT_EQ(classify_host(policy, "new.example"), c.after);
  }
}

TEST(ConsentAnswers, OrdinalsMatchTheWireDecision) {
  EXPECT_EQ(static_cast<int>(ConsentAnswer::Once), 0);
  EXPECT_EQ(static_cast<int>(ConsentAnswer::Always), 1);
  EXPECT_EQ(static_cast<int>(ConsentAnswer::Cancel), 2);
  EXPECT_EQ(static_cast<int>(HostClass::Refused), 4);
}

}  // namespace
}  // namespace qen::egress
