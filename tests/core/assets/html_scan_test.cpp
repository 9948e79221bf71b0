// Reference finding in HTML: style blocks, style-sheet links with their attributes, character references,
// and a hostile document that must not hold the scan.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assets/html_patterns.h"
#include "core/assets/references.h"

namespace qen::assets {
namespace {

std::vector<std::string> blocks_of(const std::string& html) {
  std::vector<std::string> out;
  for (const TextSpan& s : find_style_blocks(html)) out.push_back(html.substr(s.start, s.end - s.start));
  return out;
}

TEST(StyleBlocks, FindTheCssOfEveryClosedStyleElement) {
  struct Case {
    std::string html;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"<html><STYLE type=\"text/css\" media='all'>a{}</Style ></html>", {"a{}"}},
      {"<style>one</style><p>x</p><style>\ntwo\n</style\n>", {"one", "\ntwo\n"}},
      {"<style>never closed a{b:url(x)}", {}},
      {"<style>first</style><style>unclosed", {"first"}},
      {"<styles>not a style</style>", {}},
      {"<stylesheet>a</style><style>b</style>", {"b"}},
      {"<style></style>", {""}},
      // The end pattern is searched from the end of the start tag: a start tag inside the CSS is text.
      {"<style>a<style>b</style>c</style>", {"a<style>b"}},
      // U+017F folds to "s" under Unicode case-insensitive matching.
      {"<\xC5\xBFtyle>folded</style>", {"folded"}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.html), c.blocks) << c.html;
}

TEST(StyleBlocks, TextThatIsNotUtf8GivesNothing) {
  EXPECT_TRUE(find_style_blocks("<style>\xFF</style>").empty());
}

struct LinkCase {
  const char* name;
  std::string html;
  std::vector<std::string> hrefs;  // decoded
};

class StylesheetLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(StylesheetLinks, GiveTheDecodedHrefAndTheSpanOfItsRawValue) {
  const LinkCase& c = GetParam();
  const auto links = find_stylesheet_links(c.html);
  std::vector<std::string> hrefs;
  for (const auto& l : links) {
    hrefs.push_back(l.href);
    // The span covers the raw value between its quotes.
    ASSERT_LE(l.value.end, c.html.size());
    const std::string raw = c.html.substr(l.value.start, l.value.end - l.value.start);
    EXPECT_EQ(decode_entities(raw), l.href);
    const char before = c.html[l.value.start - 1], after = c.html[l.value.end];
    EXPECT_TRUE((before == '"' && after == '"') || (before == '\'' && after == '\'')) << raw;
  }
  EXPECT_EQ(hrefs, c.hrefs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StylesheetLinks,
    ::testing::ValuesIn(std::vector<LinkCase>{
        {"plain", R"(<link rel="stylesheet" href="https://a.test/x.css">)", {"https://a.test/x.css"}},
        {"mixed case token after another single quoted protocol relative with an entity",
         R"(<LINK REL='alternate StyleSheet' HREF='//cdn.test/a.css?x=1&amp;y=2'>)",
         {"//cdn.test/a.css?x=1&y=2"}},
        {"rel tokens split at any HTML white space",
         "<link rel=\"icon\tstylesheet\" href=\"s.css\">",
         {"s.css"}},
        {"attributes on separate lines", "<link\nrel=\"stylesheet\"\r\nhref = \"n.css\"\n/>", {"n.css"}},
        {"unquoted href gives nothing", R"(<link rel="stylesheet" href=https://a.test/x.css>)", {}},
        {"unquoted rel gives nothing", R"(<link rel=stylesheet href="x.css">)", {}},
        {"a later href wins",
         R"(<link href="first.css" rel="stylesheet" href="second.css">)",
         {"second.css"}},
        {"the last rel decides", R"(<link rel="stylesheet" href="x.css" rel="preload">)", {}},
        {"a later stylesheet rel wins too",
         R"(<link rel="preload" href="x.css" rel="stylesheet">)",
         {"x.css"}},
        {"no rel", R"(<link href="x.css">)", {}},
        {"no href", R"(<link rel="stylesheet">)", {}},
        {"a token that only contains stylesheet", R"(<link rel="stylesheets" href="x.css">)", {}},
        {"another tag whose name starts with link", R"(<linked rel="stylesheet" href="x.css">)", {}},
        {"a greater-than sign inside a value ends the tag",
         R"(<link rel="stylesheet" title="a>b" href="x.css">)",
         {}},
        {"every link of the document",
         R"(<head><link rel="stylesheet" href="a.css"><link rel="icon" href="i.png"><link href='b.css' rel='STYLESHEET'></head>)",
         {"a.css", "b.css"}},
    }),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(Entities, NamedAndNumericReferencesDecodeOthersStay) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"a&amp;amp;b", "a&amp;b"},  // one pass only
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#X41;&#65;&#x000041;", "AAA"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#xD800;", "&#xD800;"},  // a surrogate
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#1114112;", "&#1114112;"},  // above U+10FFFF
      {"&#x110000;", "&#x110000;"},
      {"&#x1234567;", "&#x1234567;"},  // more digits than the pattern takes
      {"&#12345678;", "&#12345678;"},
      {"&AMP;&Lt;&nbsp;&amp", "&AMP;&Lt;&nbsp;&amp"},  // case-sensitive, only five names, ';' required
      {"x=\xC3\xA9&amp;y", "x=\xC3\xA9&y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(HtmlPatterns, AreTheExactTextsWithTheirNames) {
  EXPECT_EQ(pattern_text(HtmlPattern::Style), R"((?i)<style\b[^>]*>)");
  EXPECT_EQ(pattern_text(HtmlPattern::StyleEnd), R"((?i)</style\s*>)");
  EXPECT_EQ(pattern_text(HtmlPattern::Link), R"((?i)<link\b[^>]*>)");
  EXPECT_EQ(pattern_text(HtmlPattern::Entity),
            R"(&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|(quot|apos|lt|gt|amp));)");
  EXPECT_EQ(pattern_text(HtmlPattern::Attribute), R"re((?i)\s([a-z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  EXPECT_EQ(pattern_name(HtmlPattern::StyleEnd), "style end pattern");
  EXPECT_EQ(pattern_name(HtmlPattern::Attribute), "attribute pattern");
}

TEST(HtmlPatterns, UnicodeWhiteSpaceAndWordBoundaries) {
  // \s is Unicode-aware: a no-break space separates attributes; \b does not fall between two letters of
  // any script.
  const std::string nbsp = "\xC2\xA0";
  auto links = find_stylesheet_links("<link" + nbsp + "rel=\"stylesheet\"" + nbsp + "href=\"u.css\">");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].href, "u.css");
  EXPECT_TRUE(find_stylesheet_links("<link\xC3\xA9 rel=\"stylesheet\" href=\"u.css\">").empty());
}

// A 20 MB document: 100,000 link tags, then a run of "<style" with no ">" after it, which a naive search
// would rescan from every "<style". The scan must end; how fast it ends is the benchmark's business.
TEST(HostileHtml, ManyLinksAndAnUnendingStyleRunTerminate) {
  std::string html = "<html><head>";
  for (int i = 0; i < 100000; ++i) {
    html += "<link rel=\"stylesheet\" href=\"https://cdn.example.test/s/" + std::to_string(i) + ".css\">\n";
  }
  html += "<style>a{b:url(https://cdn.example.test/x.png)}</style>";
  while (html.size() < 20'000'000) html += "<style <style\t<STYLE x=";
  EXPECT_EQ(find_stylesheet_links(html).size(), 100000u);
  const auto blocks = find_style_blocks(html);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(find_css_references(html.substr(blocks[0].start, blocks[0].end - blocks[0].start)).size(), 1u);
}

// The interpreter, where JIT compilation is not possible, must stay bounded on the same run: it would
// rescan the rest of the text from every "<style" if the search were not cut at the last ">".
TEST(HostileHtml, TheInterpreterEndsAnUnendingStyleRunToo) {
  std::string html = "<p>x</p>";
  while (html.size() < 8'000'000) html += "<style <link ";
  for (HtmlPattern p : {HtmlPattern::Style, HtmlPattern::Link, HtmlPattern::StyleEnd}) {
    PatternSearch search(p, html, MatchEngine::Interpreter);
    EXPECT_FALSE(search.find(0)) << pattern_name(p);
  }
  html += "<style>";
  PatternSearch search(HtmlPattern::Style, html, MatchEngine::Interpreter);
  ASSERT_TRUE(search.find(0));
  EXPECT_EQ(search.match().start, 8u) << "the first <style of the run takes everything up to the >";
}

}  // namespace
}  // namespace qen::assets
