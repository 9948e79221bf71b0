// From a reference to an https URL, from a URL with a local copy to its replacement text, and applying
// edits to a text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/assets/collection.h"
#include "core/assets/references.h"
#include "core/assets/rewrite.h"

namespace qen::assets {
namespace {

url::Url parse(const std::string& s) { return *url::parse(s); }

TEST(ResolveAssetReference, OnlyHttpsUrlsWithoutCredentialsComeOut) {
  const url::Url base = parse("https://a.test/css/site.css");
  const url::Url http_base = parse("http://a.test/css/site.css");
  struct Case {
    std::string reference;
    const url::Url* base;
    std::optional<std::string> url;  // the href
  };
  const std::vector<Case> cases = {
      {"https://a.test/x.css", nullptr, "https://a.test/x.css"},
      {"  \t\nhttps://a.test/x.css \r\n", nullptr, "https://a.test/x.css"},
      {"\xC2\xA0https://a.test/x.css\xE3\x80\x80", nullptr, "https://a.test/x.css"},  // Unicode white space
      {"HTTPS://A.TEST/X.CSS", nullptr, "https://a.test/X.CSS"},
      {"//cdn.test/a.css?x=1&y=2", nullptr, "https://cdn.test/a.css?x=1&y=2"},
      {"//cdn.test", nullptr, "https://cdn.test/"},
      {"https://a.test/i.svg#frag", nullptr, "https://a.test/i.svg#frag"},
      {"", nullptr, std::nullopt},
      {"   ", nullptr, std::nullopt},
      {"#frag", &base, std::nullopt},
      {"  #frag", &base, std::nullopt},
      {"data:image/png;base64,AAAA", nullptr, std::nullopt},
      {"DaTa:font/woff2;base64,AAAA", &base, std::nullopt},
      {"http://a.test/x.css", nullptr, std::nullopt},
      {"https://user@a.test/x.css", nullptr, std::nullopt},
      {"https://:secret@a.test/x.css", nullptr, std::nullopt},
      {"//user:pw@cdn.test/x.css", nullptr, std::nullopt},
      {"x.png", nullptr, std::nullopt},  // relative without a base
      {"x.png", &base, "https://a.test/css/x.png"},
      {"../fonts/f.woff2", &base, "https://a.test/fonts/f.woff2"},
      {"/abs.png", &base, "https://a.test/abs.png"},
      {"x.png", &http_base, std::nullopt},  // resolves, but to http
      {"mailto:someone@a.test", &base, std::nullopt},
      {"javascript:alert(1)", &base, std::nullopt},
      {"https://exa mple.test/", nullptr, std::nullopt},  // does not parse
  };
  for (const auto& c : cases) {
    auto got = resolve_asset_reference(c.reference, c.base);
    ASSERT_EQ(got.has_value(), c.url.has_value()) << "'" << c.reference << "'";
    if (got) {
      EXPECT_EQ(got->href(), *c.url) << c.reference;
    }
  }
}

TEST(ResolveReferences, DropWhatDoesNotResolveSplitFragmentsAndShiftSpans) {
  const std::vector<RawReference> raw = {
      {"https://a.test/i.svg#icon", 3, 30, true},
      {"http://a.test/no.png", 31, 55, true},
      {"https://a.test/x.svg#", 60, 80, true},
      {"//cdn.test/s.css", 90, 100, false},
  };
  const auto got = resolve_references(raw, nullptr, 1000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ResolvedReference{"https://a.test/i.svg", "icon", 1003, 1030, true, false}));
  EXPECT_EQ(got[1], (ResolvedReference{"https://a.test/x.svg", "", 1060, 1080, true, false}));
  EXPECT_EQ(got[2], (ResolvedReference{"https://cdn.test/s.css", std::nullopt, 1090, 1100, false, false}));
}

TEST(LocalAssetReference, PointsAtTheCopyWithThePrefixAndTheFragment) {
  const AssetMap assets = {{"https://a.test/i.svg", "0123.svg"}, {"https://a.test/s.css", "4567.css"}};
  const ResolvedReference icon{"https://a.test/i.svg", "icon", 10, 20, true, false};
  const ResolvedReference sheet_link{"https://a.test/s.css", "top", 30, 50, false, true};
  const ResolvedReference missing{"https://a.test/other.png", std::nullopt, 0, 5, true, false};

  EXPECT_EQ(local_asset_reference(icon, assets, ""),
            (ReferenceEdit{R"(url("assets/0123.svg#icon"))", 10, 20}));
  EXPECT_EQ(local_asset_reference(icon, assets, "../"),
            (ReferenceEdit{R"(url("../assets/0123.svg#icon"))", 10, 20}));
  // A link href is replaced between its quotes, by the bare path and without the fragment.
  EXPECT_EQ(local_asset_reference(sheet_link, assets, "../../"),
            (ReferenceEdit{"../../assets/4567.css", 30, 50}));
  EXPECT_FALSE(local_asset_reference(missing, assets, ""));

  // Backslashes and quotes of a fragment are escaped inside the quoted url.
  const ResolvedReference odd{"https://a.test/i.svg", R"(a\b"c)", 0, 1, true, false};
  EXPECT_EQ(local_asset_reference(odd, assets, "")->replacement, R"(url("assets/0123.svg#a\\b\"c"))");
}

TEST(ApplyEdits, AppliesNonOverlappingEditsOrNothing) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::vector<ReferenceEdit> edits;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"none", {}, text},
      {"unsorted input is sorted by start", {{"Z", 20, 25}, {"A", 10, 20}}, "0123456789AZpqrstuvwxyz"},
      {"overlapping spans 10-20 and 15-25", {{"A", 10, 20}, {"B", 15, 25}}, std::nullopt},
      {"end before start", {{"A", 12, 11}}, std::nullopt},
      {"end beyond the text", {{"A", 30, 37}}, std::nullopt},
      {"whole text", {{"all", 0, 36}}, "all"},
      {"insertions at one place keep their order",
       {{"a", 5, 5}, {"b", 5, 5}},
       "01234ab56789abcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_edits(text, c.edits), c.out) << c.name;

  const std::string utf8 = "x\xE2\x82\xACy";  // x € y
  EXPECT_FALSE(apply_edits(utf8, {{"E", 1, 3}})) << "ends inside a character";
  EXPECT_FALSE(apply_edits(utf8, {{"E", 2, 4}})) << "starts inside a character";
  EXPECT_EQ(apply_edits(utf8, {{"E", 1, 4}}), "xEy");
}

TEST(DepthPrefix, OneStepUpPerDirectoryBelowTheViewer) {
  const std::filesystem::path viewer = "/jobs/j/out";
  EXPECT_EQ(depth_prefix(viewer / "index.html", viewer), "");
  EXPECT_EQ(depth_prefix(viewer / "assets" / "a.css", viewer), "../");
  EXPECT_EQ(depth_prefix(viewer / "a" / "b" / "c.html", "/jobs/j/out/"), "../../");
  EXPECT_EQ(depth_prefix(viewer / "a" / "." / "c.html", viewer), "../");
  EXPECT_EQ(depth_prefix("/elsewhere/x/y.html", viewer), "");
  EXPECT_EQ(depth_prefix(viewer / ".." / "x" / "y.html", viewer), "");
}

TEST(ReferenceRewrite, ARootFileAndAStyleSheetInAssetsPointAtTheSameCopy) {
  const url::Url icon = parse("https://a.test/i.svg");
  const AssetMap assets = {{icon.href(), local_asset_name(icon, true)}};
  const std::string css = "a{b:url(https://a.test/i.svg#icon)}";
  const auto refs = resolve_references(find_css_references(css), nullptr, 0);
  ASSERT_EQ(refs.size(), 1u);
  const std::string name = local_asset_name(icon, true);
  std::vector<ReferenceEdit> at_root{*local_asset_reference(refs[0], assets, "")};
  EXPECT_EQ(apply_edits(css, at_root), "a{b:url(\"assets/" + name + "#icon\")}");
  std::vector<ReferenceEdit> in_assets{*local_asset_reference(refs[0], assets, "../")};
  EXPECT_EQ(apply_edits(css, in_assets), "a{b:url(\"../assets/" + name + "#icon\")}");
}

}  // namespace
}  // namespace qen::assets
