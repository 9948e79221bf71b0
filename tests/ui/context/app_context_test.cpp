// The compiled-in context: identity, package version, the main page's policy and the grants.

#include <gtest/gtest.h>

#include "tests/ui/context/fixture_table.h"
#include "ui/context/app_context.h"

namespace qen::app_context {
namespace {

TEST(AppContext, CarriesTheProductsIdentityAndVersion) {
  auto c = generate_context(fixture_asset_table());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity.product_name, "Dorla Report viewer");
  EXPECT_EQ(c->identity.executable_name, "dorla-report-viewer");
  EXPECT_EQ(c->identity.identifier, "report.dorla.viewer");
  EXPECT_EQ(c->package.version_text, "0.1.12");
  // The extra parentheses are needed because the macro would otherwise split the braces at their
  // commas.
  EXPECT_EQ(c->package.version, (SemanticVersion{0, 1, 12}));
  EXPECT_EQ(c->package.package_identifier, "qen-desktop");
  EXPECT_EQ(c->package.name, "Dorla Report viewer");
  EXPECT_TRUE(c->updater.require_signed_version);
  EXPECT_EQ(c->grants.size(), 41u);
  // Compares addresses, not contents: the context must refer to the table it was given and not to
  // a copy of its rows.
  EXPECT_EQ(c->assets.files.rows.data(), fixture_asset_table().files.rows.data());
}

TEST(AppContext, TheMainPagePolicyHasItsTenDirectivesInOrder) {
  const std::vector<std::string> expected = {"default-src 'self'", "script-src 'self'",
                                             "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
                                             "font-src 'self'", "object-src 'none'", "base-uri 'none'",
                                             "form-action 'none'", "frame-ancestors 'none'", "connect-src 'self'"};
  std::vector<std::string> got;
  std::string_view p = kMainPagePolicy;
  // Cuts one directive per turn. At the last one find() gives npos, so substr takes the rest and
  // `p` becomes empty, which ends the loop.
  for (auto at = p.find("; "); !p.empty(); at = p.find("; ")) {
    got.emplace_back(p.substr(0, at));
    p = at == std::string_view::npos ? std::string_view() : p.substr(at + 2);
  }
  EXPECT_EQ(got, expected);
  // Rules out http and https sources alike, as both begin with these letters.
  EXPECT_EQ(kMainPagePolicy.find("http"), std::string_view::npos);
  EXPECT_NE(kMainViewUserAgent.find("Linux"), std::string_view::npos);
  EXPECT_EQ(kMainViewUserAgent.find("Mac"), std::string_view::npos);
}

TEST(AppContext, AVersionThatIsNotSemanticFailsTheContext) {
  // In turn: too few parts, too many, a leading zero, a prefix, a pre-release tag, nothing at all,
  // an empty middle part, and 2^64, one more than an unsigned 64-bit number can hold.
  for (const char* bad : {"0.1", "0.1.12.1", "0.01.12", "v0.1.12", "0.1.12-rc.1", "", "0..1", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    auto c = generate_context(fixture_asset_table(), bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error(), ContextError::Version);
    EXPECT_EQ(to_string(c.error()), "the package version is not a semantic version");
  }
  // A lone zero is a valid part, unlike the leading zero in "0.01.12".
  EXPECT_EQ(parse_semantic_version("0.0.0"), (SemanticVersion{0, 0, 0}));
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
}

}  // namespace
}  // namespace qen::app_context
