// Reference finding in CSS: the tokenizer's escapes, strings, urls, comments and recovery from bad tokens,
// the import mark, the nesting limit, and byte offsets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assets/css_tokenizer.h"
#include "core/assets/references.h"

namespace qen::assets {
namespace {

// An expected reference: its text, the exact bytes its span covers, and its kind.
struct Expected {
  // The text after escapes are decoded and quotes removed, so it can differ from the bytes in
  // span.
  std::string text;
  std::string span;
  // True for a url used as a value, false for the target of an import.
  bool resource;
};

// One row of the table. The name also becomes the test's name, so it must stay unique once its
// punctuation and spaces are replaced.
struct Case {
  const char* name;
  std::string css;
  // In source order; an empty list means that nothing may be found.
  std::vector<Expected> refs;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A function-local static is built on the first call, so the table does not depend on the
// initialization order of other globals.
const std::vector<Case>& cases() {
  // In \66 oo.png the escape is the letter f and takes the following space with it, giving
  // foo.png. After an import's mark is cleared, a url still counts, but as a resource, and a bare
  // string does not count at all. Rows with a NUL byte pass an explicit length, since a plain
  // literal would end there, and the literal after \xBD is split because b would be read as
  // another hex digit. The last rows set the nesting limit: 32 levels are searched, 33 are skipped
  // to the matching closer.
  static const std::vector<Case> all = {
      {"plain url token", "a{background:url(x.png)}", {{"x.png", "url(x.png)", true}}},
      {"escaped characters in an unquoted url",
       R"(a{b:url(a\)b\ c.png)})",
       {{"a)b c.png", R"(url(a\)b\ c.png))", true}}},
      {"hex escape ends at the space it swallows",
       R"(a{b:url(\66 oo.png)})",
       {{"foo.png", R"(url(\66 oo.png))", true}}},
      {"hex escape of zero becomes U+FFFD", R"(a{b:url(\0 x)})", {{"\xEF\xBF\xBDx", R"(url(\0 x))", true}}},
      {"quoted url with spaces is the function form",
       R"(a{b:url( "a.png" )})",
       {{"a.png", R"(url( "a.png" ))", true}}},
      {"many spaces before a single-quoted argument",
       "a{b:url(   'b.png'   )}",
       {{"b.png", "url(   'b.png'   )", true}}},
      {"escape inside a quoted url", R"(a{b:url("q\"x.png")})", {{"q\"x.png", R"(url("q\"x.png"))", true}}},
      {"a url inside a comment is not a reference",
       "/* url(x.png) */ a{b:url(y.png)}",
       {{"y.png", "url(y.png)", true}}},
      {"an unterminated comment hides the rest",
       "a{b:url(y.png)} /* url(x.png)",
       {{"y.png", "url(y.png)", true}}},
      {"a string broken by a newline is bad and the sheet goes on",
       "a{content:\"abc\n} b{background:url(y.png)}",
       {{"y.png", "url(y.png)", true}}},
      {"an import of a bad string gives nothing",
       "@import \"x.css\n;a{b:url(z.png)}",
       {{"z.png", "url(z.png)", true}}},
      {"import of a url token with a media list",
       "@import url(x.css) screen;",
       {{"x.css", "url(x.css)", false}}},
      {"import of a string", "@import \"s.css\";", {{"s.css", "\"s.css\"", false}}},
      {"import of the url function", "@import url('q.css') print;", {{"q.css", "url('q.css')", false}}},
      {"the mark survives white space and comments",
       "@IMPORT /* c */\n 'a.css';",
       {{"a.css", "'a.css'", false}}},
      {"the mark survives CR LF", "@import\r\n\"a.css\";", {{"a.css", "\"a.css\"", false}}},
      {"an escaped at-keyword name is still import",
       R"(@\69mport "a.css";)",
       {{"a.css", "\"a.css\"", false}}},
      {"any other token clears the mark",
       "@import supports(display:grid) url(x.css); @import {} \"y.css\";",
       {{"x.css", "url(x.css)", true}}},
      {"a string outside an import is no reference", "a{content:\"https://a.test/x.png\"}", {}},
      {"line continuation inside a string", "@import \"a\\\nb.css\";", {{"ab.css", "\"a\\\nb.css\"", false}}},
      {"a backslash before a newline in a url makes it bad",
       "a{b:url(a\\\nb)} c{d:url(e)}",
       {{"e", "url(e)", true}}},
      {"a quote inside an unquoted url makes it bad", "a{b:url(a\"b) c:url(d)}", {{"d", "url(d)", true}}},
      {"white space inside an unquoted url makes it bad", "a{b:url(a b) c:url(d)}", {{"d", "url(d)", true}}},
      {"an escaped parenthesis does not end a bad url",
       R"(a{b:url(a b\) c:url(d)) e:url(f)})",
       {{"f", "url(f)", true}}},
      {"non-ASCII text before the reference keeps byte offsets",
       "/* \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80 */ a::before{content:'\xE2\x82\xAC'} b{c:url(x.png)}",
       {{"x.png", "url(x.png)", true}}},
      {"non-ASCII inside the url",
       "a{b:url(\xC3\xA9t\xC3\xA9.png)}",
       {{"\xC3\xA9t\xC3\xA9.png", "url(\xC3\xA9t\xC3\xA9.png)", true}}},
      {"fragments are kept",
       "a{b:url(x.svg#i)} c{d:url('y.svg#j')}",
       {{"x.svg#i", "url(x.svg#i)", true}, {"y.svg#j", "url('y.svg#j')", true}}},
      {"the url name in any case",
       "a{b:URL(X.PNG)} c{d:Url(\"Y.PNG\")}",
       {{"X.PNG", "URL(X.PNG)", true}, {"Y.PNG", "Url(\"Y.PNG\")", true}}},
      {"an escaped url name", R"(a{b:u\72l(x.png)})", {{"x.png", R"(u\72l(x.png))", true}}},
      {"an empty url token", "a{b:url()}", {{"", "url()", true}}},
      {"a url token ended by the end of the text", "a{b:url(x.png", {{"x.png", "url(x.png", true}}},
      {"a url function without its closing parenthesis is none", "a{b:url(\"x.png\"", {}},
      {"a url function with two strings is none", "a{b:url(\"a\" \"b\")}", {}},
      {"a url function that is not one string is searched inside",
       "a{b:url(\"a\" url(b.png))}",
       {{"b.png", "url(b.png)", true}}},
      {"names that only end in url are other tokens", "a{b:-url(x) c:#url(y) d:12url(z) e:@url(w)}", {}},
      {"references inside other functions",
       "a{b:image-set(url(a.png) 1x, \"b.png\" 2x) c:var(--x, url(\"c.png\"))}",
       {{"a.png", "url(a.png)", true}, {"c.png", "url(\"c.png\")", true}}},
      {"references inside at-rule blocks",
       "@media screen{@font-face{src:url(f.woff2) format(\"woff2\")}} @import url(late.css);",
       {{"f.woff2", "url(f.woff2)", true}, {"late.css", "url(late.css)", false}}},
      {"U+0000 counts as U+FFFD",
       std::string("a{b:url(a\0b)}", 13),
       {{"a\xEF\xBF\xBD"
         "b",
         std::string("url(a\0b)", 8), true}}},
      {"32 nested blocks are searched",
       repeat("(", 32) + "url(deep.png)" + repeat(")", 32) + "url(after.png)",
       {{"deep.png", "url(deep.png)", true}, {"after.png", "url(after.png)", true}}},
      {"33 nested blocks are skipped, and the walk resumes after them",
       repeat("[", 33) + "url(deep.png)" + repeat("]", 33) + "url(after.png)",
       {{"after.png", "url(after.png)", true}}},
      {"a stray closer does not end a block",
       "a{b:url(x)) c:url(y)}",
       {{"x", "url(x)", true}, {"y", "url(y)", true}}},
  };
  return all;
}

class CssReferences : public ::testing::TestWithParam<Case> {};

// Comparing counts, texts and spans together means that an extra, missing or shifted reference
// fails the row.
TEST_P(CssReferences, FindsExactlyTheExpectedSpans) {
  const Case& c = GetParam();
  const auto found = find_css_references(c.css);
  // Stops the row here on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(found.size(), c.refs.size()) << c.css;
  std::size_t search_from = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& want = c.refs[i];
    EXPECT_EQ(found[i].text, want.text) << i;
    EXPECT_EQ(found[i].resource, want.resource) << i;
    // These two checks come before substr, which throws on a start beyond the text, and whose
    // length would wrap around if end were smaller than start.
    ASSERT_LE(found[i].end, c.css.size());
    ASSERT_LE(found[i].start, found[i].end);
    EXPECT_EQ(c.css.substr(found[i].start, found[i].end - found[i].start), want.span) << i;
    // The span is the first occurrence of those bytes after the previous reference.
    EXPECT_EQ(found[i].start, c.css.find(want.span, search_from)) << i;
    // Moving past each match lets a later reference repeat the same bytes, and it forces the
    // references to be in order without overlap.
    search_from = found[i].end;
  }
}

// Test names may hold only letters, digits and underscores here, so "plain url token" becomes
// plain_url_token.
INSTANTIATE_TEST_SUITE_P(Table, CssReferences, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  // isalnum is undefined for negative values, which a plain char may hold, hence the cast in the
  // line below.
  for (char ch : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Each token must start where the previous one ended, so a rewrite that relies on offsets cannot
// lose bytes. Comments produce no token and are the one permitted gap.
TEST(CssTokenizer, TokensTileTheTextExceptForComments) {
  // Packs many token kinds into one text, along with an unclosed string, a bad url, an escaped
  // name and bytes that are not valid UTF-8.
  const std::string css =
      "@import url(a.css);/* c */\r\n.x#y{margin:-1.5e3px 10% +.5 -->"
      "<!-- \"s\\\"t\" 'u\nv url( w ) url(x y) \\41 bc \xFF\xC3(}) [";
  css::Tokenizer t(css);
  std::size_t expect_start = 0;
  std::vector<css::TokenKind> kinds;
  for (auto tok = t.next(); tok.kind != css::TokenKind::Eof; tok = t.next()) {
    // Only a comment may lie between two tokens.
    if (tok.start != expect_start) {
      // A gap has to open with a comment; any other skipped text fails here.
      EXPECT_EQ(css.substr(expect_start, 2), "/*");
    }
    // An empty token would leave the tokenizer in place and the loop without an end.
    EXPECT_GT(tok.end, tok.start);
    expect_start = tok.end;
    kinds.push_back(tok.kind);
  }
  // The last token reaches the end, so nothing was dropped there either; the unclosed [ needs no
  // partner at this level.
  EXPECT_EQ(expect_start, css.size());
  using K = css::TokenKind;
  // The bad string 'u stops before the newline, which is then a white space token of its own. \41
  // bc is a single identifier, Abc, and the invalid bytes before ( count as a name, so they form a
  // function token.
  const std::vector<K> want = {
      K::AtKeyword,  K::Whitespace, K::Url,        K::Semicolon,  K::Whitespace, K::Delim,      K::Ident,
      K::Hash,       K::OpenCurly,  K::Ident,      K::Colon,      K::Dimension,  K::Whitespace, K::Percentage,
      K::Whitespace, K::Number,     K::Whitespace, K::Cdc,        K::Cdo,        K::Whitespace, K::String,
      K::Whitespace, K::BadString,  K::Whitespace, K::Ident,      K::Whitespace, K::Url,        K::Whitespace,
      K::BadUrl,     K::Whitespace, K::Ident,      K::Whitespace, K::Function,   K::CloseCurly, K::CloseParen,
      K::Whitespace, K::OpenSquare};
  // The kinds are compared by name so that a failure prints readable words.
  std::vector<std::string> got_names, want_names;
  for (auto k : kinds) got_names.emplace_back(css::to_string(k));
  for (auto k : want) want_names.emplace_back(css::to_string(k));
  EXPECT_EQ(got_names, want_names);
}

}  // namespace
}  // namespace qen::assets
