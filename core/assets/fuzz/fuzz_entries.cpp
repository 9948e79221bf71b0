/*
 * Runs the CSS tokenizer, the reference finders and the HTML scanners over arbitrary text and
 * checks properties of their output that need no expected result. Both entry points follow the
 * same path: scan, check each span against the text and its predecessor, scan again and compare,
 * then turn the resolved references into edits and apply them. The first property that fails is
 * printed to stderr and ends the check with false.
 */
#include "core/assets/fuzz/fuzz_entries.h"

#include <cstdio>
#include <string>
#include <vector>

#include "contracts/json/utf8.h"
#include "core/assets/collection.h"
#include "core/assets/css_tokenizer.h"
#include "core/assets/references.h"

namespace qen::assets::fuzz {
namespace {

// Returns false so that a failed check can report and leave in one return statement.
bool broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  return false;
}

// Bytes of the form 10xxxxxx continue a character. In "é" (C3 A9), position 1 reads A9, and A9 &
// C0 is 80, so it is no boundary. The end of the text counts as one; a position beyond it must be
// ruled out with inside() first.
bool on_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

bool inside(std::string_view text, std::size_t start, std::size_t end) {
  return start <= end && end <= text.size();
}

// Every reference pointed at a made-up local copy.
std::vector<ReferenceEdit> local_edits(const std::vector<ResolvedReference>& refs, std::string_view prefix) {
  // Repeated URLs are harmless here, since every URL maps to the same file name.
  AssetMap assets;
  for (const auto& r : refs) assets.emplace(r.url, "0123456789abcdef0123456789abcdef.bin");
  std::vector<ReferenceEdit> edits;
  for (const auto& r : refs) {
    if (auto e = local_asset_reference(r, assets, prefix)) edits.push_back(std::move(*e));
  }
  return edits;
}

// Comparing href() with the stored string also requires the URL to be in its serialized form
// already, so parsing it again changes nothing.
bool resolved_is_https(const ResolvedReference& r) {
  auto u = url::parse(r.url);
  return u && u->scheme() == "https" && !u->has_credentials() && !u->fragment() && u->href() == r.url;
}

}  // namespace

bool css_references(std::string_view css) {
  // The tokens tile the text; only comments lie between them.
  css::Tokenizer tokens(css);
  std::size_t expect = 0;
  for (css::Token t = tokens.next();; t = tokens.next()) {
    if (t.start < expect || !inside(css, t.start, t.end))
      return broken("a token outside the text or out of order");
    if (t.start != expect && css.substr(expect, 2) != "/*")
      return broken("text between tokens that is no comment");
    if (t.kind == css::TokenKind::Eof) {
      if (t.end != css.size() || t.start != t.end) return broken("Eof before the end of the text");
      break;
    }
    // Progress depends on this: an empty token other than Eof could keep the loop from ever
    // ending.
    if (t.end == t.start) return broken("an empty token");
    expect = t.end;
  }

  // Character boundaries mean something only in UTF-8 text, which is all the scanner is ever given.
  const bool utf8 = json::is_valid_utf8(css);
  const auto refs = find_css_references(css);
  if (refs != find_css_references(css)) return broken("finding is not deterministic");
  std::size_t previous_end = 0;
  for (const auto& r : refs) {
    if (!inside(css, r.start, r.end) || r.start == r.end) return broken("a span outside the text");
    if (r.start < previous_end) return broken("references overlap or are out of order");
    if (utf8 && (!on_boundary(css, r.start) || !on_boundary(css, r.end)))
      return broken("a span off a character boundary");
    // A backslash is allowed because the function name may be escaped: \75rl( also reads as url(.
    const char first = css[r.start];
    if (first != 'u' && first != 'U' && first != '\\' && first != '"' && first != '\'')
      return broken("a span that starts neither a url nor a string");
    if (!json::is_valid_utf8(r.text)) return broken("a reference text that is not UTF-8");
    previous_end = r.end;
  }

  // An https base lets relative references resolve to https as well, so the check below applies to
  // them too.
  const url::Url base = *url::parse("https://fuzz.example.test/css/sheet.css");
  const auto resolved = resolve_references(refs, &base, 0);
  for (const auto& r : resolved) {
    if (!resolved_is_https(r)) return broken("a resolved reference that is not a bare https URL");
  }
  auto rewritten = apply_edits(css, local_edits(resolved, "../"));
  if (utf8 && !rewritten) return broken("the edits of a style sheet do not fit");
  return true;
}

bool html_scan(std::string_view html) {
  const bool utf8 = json::is_valid_utf8(html);
  const auto blocks = find_style_blocks(html);
  // Because invalid text must yield no blocks, the boundary checks in the loop need no utf8
  // condition. The same holds for links.
  if (!utf8 && !blocks.empty()) return broken("style blocks in text that is not UTF-8");
  std::size_t previous_end = 0;
  for (const auto& b : blocks) {
    if (!inside(html, b.start, b.end) || b.start < previous_end) return broken("a style block out of place");
    if (!on_boundary(html, b.start) || !on_boundary(html, b.end))
      return broken("a style block off a boundary");
    previous_end = b.end;
  }

  const auto links = find_stylesheet_links(html);
  if (!utf8 && !links.empty()) return broken("links in text that is not UTF-8");
  previous_end = 0;
  for (const auto& l : links) {
    if (!inside(html, l.value.start, l.value.end) || l.value.start < previous_end)
      return broken("a link value out of place");
    if (!on_boundary(html, l.value.start) || !on_boundary(html, l.value.end))
      return broken("a link value off a boundary");
    if (decode_entities(html.substr(l.value.start, l.value.end - l.value.start)) != l.href)
      return broken("a link href that is not its decoded value");
    previous_end = l.value.end;
  }

  const auto refs = find_references(html, ScanKind::ViewerDocument, nullptr);
  if (refs != find_references(html, ScanKind::ViewerDocument, nullptr))
    return broken("scanning is not deterministic");
  bool overlap = false;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& r = refs[i];
    if (!inside(html, r.start, r.end)) return broken("a reference outside the text");
    if (!resolved_is_https(r)) return broken("a reference that is not a bare https URL");
    if (r.link_href && r.resource) return broken("a link href counted as a resource");
    // Spans are half-open: [3,8) and [8,12) only touch, while [3,8) and [7,12) overlap. Overlap is
    // allowed here, but it lifts the demand that the edits fit.
    for (std::size_t j = 0; j < i; ++j) overlap = overlap || (r.start < refs[j].end && refs[j].start < r.end);
  }
  const auto rewritten = apply_edits(html, local_edits(refs, ""));
  if (!overlap && !rewritten) return broken("edits that do not overlap did not fit");
  return true;
}

}  // namespace qen::assets::fuzz
