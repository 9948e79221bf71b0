#pragma once
// Finding references to external assets in HTML and CSS text, turning them into https URLs, and building
// and applying the edits that point them at local copies. Pure text work: nothing here touches the disk
// or the network, and nothing fails a job (a reference that cannot be used is simply not one).
//
//   auto refs = find_css_references("@import url(x.css) screen; a{background:url('i.png#f')}");
//   // refs[0] = {"x.css", span of url(x.css), resource false}; refs[1] = {"i.png#f", ..., resource true}
//   auto resolved = resolve_references(refs, base, 0);       // https URLs, fragments split off
//   auto edit = local_asset_reference(resolved[1], map, "../");  // url("../assets/<name>#f")
//   auto text = apply_edits(css, {*edit});

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/html_patterns.h"
#include "url/url.h"

namespace qen::assets {

// A reference as written in a text: its unescaped text, the byte span to replace, and whether it names a
// resource (font, image, ...) or a style sheet (an import).
struct RawReference {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool resource = true;
  bool operator==(const RawReference&) const = default;
};

// A reference resolved to an https URL: `url` is the serialised URL without its fragment, the span is in
// the whole file, `link_href` marks the href of a style-sheet link in HTML (never a resource).
struct ResolvedReference {
  std::string url;
  std::optional<std::string> fragment;
  std::size_t start = 0;
  std::size_t end = 0;
  bool resource = true;
  bool link_href = false;
  bool operator==(const ResolvedReference&) const = default;
};

// One replacement of the bytes [start, end) of a text.
struct ReferenceEdit {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ReferenceEdit&) const = default;
};

// Serialised asset URL (without fragment) -> local file name, for the assets stored so far.
using AssetMap = std::map<std::string, std::string, std::less<>>;

// A style-sheet link of an HTML text: the href with its character references decoded, and the span of the
// raw value between its quotes.
struct StylesheetLink {
  std::string href;
  TextSpan value;
  bool operator==(const StylesheetLink&) const = default;
};

// How deep the CSS walk descends into blocks and functions: content nested deeper is not searched.
inline constexpr std::size_t kCssMaxDepth = 32;

// References of a CSS text in text order: url tokens, url("...") functions and @import strings.
std::vector<RawReference> find_css_references(std::string_view css);

// The spans of the CSS inside each closed style element of an HTML text. Nothing for text that is not
// valid UTF-8.
std::vector<TextSpan> find_style_blocks(std::string_view html);

// The style-sheet links of an HTML text (a link tag with an href and a rel holding "stylesheet"). Nothing
// for text that is not valid UTF-8.
std::vector<StylesheetLink> find_stylesheet_links(std::string_view html);

// The text with its character references (&lt; &gt; &quot; &apos; &amp;, &#N; and &#xH; naming a Unicode
// scalar value) decoded; others stay as written. Text that is not valid UTF-8 is returned unchanged.
std::string decode_entities(std::string_view text);

// The https URL a reference names, or nothing: blank, fragment-only, data:, http, other schemes, URLs
// with credentials and relative references without a base give nothing; "//host/x" becomes https.
std::optional<url::Url> resolve_asset_reference(std::string_view reference, const url::Url* base);

// The references that resolve, with their fragments split off and their spans moved by `offset`.
std::vector<ResolvedReference> resolve_references(const std::vector<RawReference>& references,
                                                  const url::Url* base, std::size_t offset);

// The edit pointing a reference at its local copy, `prefix` + "assets/" + the local name (with the
// fragment, except for a link href); nothing when the URL has no local copy.
std::optional<ReferenceEdit> local_asset_reference(const ResolvedReference& reference, const AssetMap& assets,
                                                   std::string_view prefix);

// The text with the edits applied, or nothing (the text stays as it was) when two edits overlap or one
// lies outside the text or off a UTF-8 character boundary.
std::optional<std::string> apply_edits(std::string_view text, std::vector<ReferenceEdit> edits);

}  // namespace qen::assets
