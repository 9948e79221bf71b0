/*
 * Turns the asset references in CSS and HTML text into byte-span edits and splices those edits in.
 * CSS goes through a tokenizer with a stack of open blocks; HTML is scanned with pattern searches
 * that yield style blocks and link hrefs. Found references are resolved to https URLs, looked up
 * in the map of local names and turned into replacements for `apply_edits`. Spans are byte offsets
 * carried unchanged between these stages, so the edits fit only the exact text that was searched.
 * The functions share no state, and an unusable reference drops out.
 */
#include "core/assets/references.h"

#include <algorithm>
#include <cstdint>

#include "contracts/json/utf8.h"
#include "core/assets/css_tokenizer.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace qen::assets {

namespace {

using css::TokenKind;

// The token that closes a block or function opened by `open`, or Eof when `open` opens nothing.
TokenKind mirror_of(TokenKind open) {
  // A Url token opens nothing here, since it already includes its closing parenthesis.
  switch (open) {
    case TokenKind::Function:
    case TokenKind::OpenParen:
      return TokenKind::CloseParen;
    case TokenKind::OpenSquare:
      return TokenKind::CloseSquare;
    case TokenKind::OpenCurly:
      return TokenKind::CloseCurly;
    default:
      return TokenKind::Eof;
  }
}

// After the function token of url(: a single quoted string, white space allowed around it, and the closing
// parenthesis. Gives the string's value and the end of the parenthesis; rewinds when the function is
// anything else.
std::optional<std::pair<std::string, std::size_t>> url_function_argument(css::Tokenizer& tokens) {
  const std::size_t restart = tokens.position();
  css::Token t = tokens.next();
  if (t.kind == TokenKind::Whitespace) t = tokens.next();
  if (t.kind == TokenKind::String) {
    std::string value = std::move(t.value);
    css::Token close = tokens.next();
    if (close.kind == TokenKind::Whitespace) close = tokens.next();
    if (close.kind == TokenKind::CloseParen) return std::pair{std::move(value), close.end};
  }
  // The walk in `find_css_references` then reads the same tokens again as ordinary function
  // content, so nested brackets still balance.
  tokens.rewind(restart);
  return std::nullopt;
}

// HTML white space: tab, line feed, form feed, carriage return, space.
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Compares whole words without regard to case: "alternate StyleSheet" matches, "stylesheets" does
// not.
bool rel_has_stylesheet(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && is_html_space(rel[i])) ++i;
    std::size_t j = i;
    while (j < rel.size() && !is_html_space(rel[j])) ++j;
    // With trailing white space the last word is empty (j == i) and is not compared.
    if (j > i && text::ascii_iequals(rel.substr(i, j - i), "stylesheet")) return true;
    i = j;
  }
  return false;
}

// Expects only digits valid in `base`; "41" in base 16 gives 4 * 16 + 1 = 65.
std::uint32_t parse_number(std::string_view digits, int base) {
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = text::hex_digit_value(c);
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  return value;  // at most 7 digits: no overflow
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a position on one is inside a character.
// `pos` must not exceed the size; the end itself is accepted before any byte is read.
bool on_char_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::vector<RawReference> find_css_references(std::string_view css) {
  std::vector<RawReference> out;
  css::Tokenizer tokens(css);
  struct Frame {
    TokenKind closer;
    bool searched;  // whether the content of this block is searched
  };
  std::vector<Frame> open;
  // Set while the last token other than white space was @import, so that the next string or url is
  // taken as a style sheet and not as a resource.
  bool import_mark = false;
  for (css::Token t = tokens.next(); t.kind != TokenKind::Eof; t = tokens.next()) {
    // Tested before the skip below, because blocks that are not searched must be closed too. A
    // closer that does not match the innermost block closes nothing.
    if (!open.empty() && t.kind == open.back().closer) {
      open.pop_back();
      import_mark = false;
      continue;
    }
    const bool searched = open.empty() || open.back().searched;
    const TokenKind closer = mirror_of(t.kind);
    if (!searched) {
      // Nested openers are still tracked in skipped content; otherwise an inner closer would end
      // the skipped block too early.
      if (closer != TokenKind::Eof) open.push_back({closer, false});
      continue;
    }
    switch (t.kind) {
      case TokenKind::Whitespace:
        break;  // keeps the mark
      case TokenKind::AtKeyword:
        import_mark = text::ascii_iequals(t.value, "import");
        break;
      case TokenKind::String:
        // A string outside an import, as in content:"x", is no reference.
        if (import_mark) out.push_back({std::move(t.value), t.start, t.end, false});
        import_mark = false;
        break;
      case TokenKind::Url:
        out.push_back({std::move(t.value), t.start, t.end, !import_mark});
        import_mark = false;
        break;
      case TokenKind::Function:
        if (text::ascii_iequals(t.value, "url")) {
          // On success the closing parenthesis is already consumed, so no frame may be pushed for
          // this function.
          if (auto argument = url_function_argument(tokens)) {
            out.push_back({std::move(argument->first), t.start, argument->second, !import_mark});
            import_mark = false;
            break;
          }
        }
        [[fallthrough]];
      default:
        // Descend while the current depth is at most kCssMaxDepth - 1; deeper content is skipped.
        if (closer != TokenKind::Eof) open.push_back({closer, open.size() < kCssMaxDepth});
        import_mark = false;
        break;
    }
  }
  return out;
}

std::vector<TextSpan> find_style_blocks(std::string_view html) {
  std::vector<TextSpan> out;
  PatternSearch style(HtmlPattern::Style, html);
  PatternSearch style_end(HtmlPattern::StyleEnd, html);
  std::size_t pos = 0;
  while (style.find(pos)) {
    const TextSpan open = style.match();
    // An unclosed style element ends the search, and the blocks found before it are kept.
    if (!style_end.find(open.end)) break;
    const TextSpan close = style_end.match();
    out.push_back({open.end, close.start});
    // Going on after the end tag keeps text inside this block from being taken for another opening
    // tag.
    pos = close.end;
  }
  return out;
}

std::vector<StylesheetLink> find_stylesheet_links(std::string_view html) {
  std::vector<StylesheetLink> out;
  PatternSearch link(HtmlPattern::Link, html);
  std::size_t pos = 0;
  while (link.find(pos)) {
    const TextSpan tag = link.match();
    pos = tag.end;
    // Attributes are searched in the tag's own text, so the spans of their groups count from the
    // start of the tag.
    const std::string_view tag_text = html.substr(tag.start, tag.end - tag.start);
    PatternSearch attribute(HtmlPattern::Attribute, tag_text);
    std::optional<TextSpan> href;
    bool stylesheet = false;
    for (std::size_t at = 0; attribute.find(at);) {
      at = attribute.match().end;
      const TextSpan name_span = *attribute.group(1);
      const std::optional<TextSpan> value = attribute.group(2) ? attribute.group(2) : attribute.group(3);
      if (!value) continue;
      const std::string_view name = tag_text.substr(name_span.start, name_span.end - name_span.start);
      if (text::ascii_iequals(name, "href")) {
        // Moved back to offsets in the whole text: a value at 12 to 20 in a tag starting at 100
        // becomes 112 to 120.
        href = TextSpan{tag.start + value->start, tag.start + value->end};
      } else if (text::ascii_iequals(name, "rel")) {
        stylesheet = rel_has_stylesheet(tag_text.substr(value->start, value->end - value->start));
      }
    }
    // Decided only after all attributes are read, since rel may come before or after href.
    if (href && stylesheet)
      out.push_back({decode_entities(html.substr(href->start, href->end - href->start)), *href});
  }
  return out;
}

// Copies the stretches between matches and decodes each match once, without scanning the result
// again: "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_entities(std::string_view text) {
  PatternSearch entity(HtmlPattern::Entity, text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; entity.find(at);) {
    const TextSpan m = entity.match();
    at = m.end;
    out.append(text.substr(copied, m.start - copied));
    copied = m.end;
    const auto group_text = [&](int i) -> std::optional<std::string_view> {
      const auto g = entity.group(i);
      if (!g) return std::nullopt;
      return text.substr(g->start, g->end - g->start);
    };
    std::optional<std::uint32_t> number;
    if (auto hex = group_text(1)) {
      number = parse_number(*hex, 16);
    } else if (auto dec = group_text(2)) {
      number = parse_number(*dec, 10);
    }
    if (number) {
      // Surrogates and values above 0x10FFFF cannot be encoded as UTF-8, so "&#xD800;" is copied
      // as written.
      if (*number < 0x110000 && (*number < 0xD800 || *number > 0xDFFF)) {
        json::append_utf8(out, static_cast<char32_t>(*number));
      } else {
        out.append(text.substr(m.start, m.end - m.start));
      }
      continue;
    }
    // Reached only when neither numeric group matched, which leaves the name group; any name not
    // listed below is decoded as an ampersand.
    const std::string_view name = *group_text(3);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else {
      out.push_back('&');
    }
  }
  // Without a match `copied` is still 0 and the whole text is returned.
  out.append(text.substr(copied));
  return out;
}

std::optional<url::Url> resolve_asset_reference(std::string_view reference, const url::Url* base) {
  const std::string_view text = json::trim_unicode_white_space(reference);
  if (text.empty() || text.front() == '#') return std::nullopt;
  if (text::ascii_istarts_with(text, "data:")) return std::nullopt;
  // Only a starting value; both branches below assign the real result.
  std::expected<url::Url, url::UrlError> parsed = std::unexpected(url::UrlError::MissingScheme);
  if (text.starts_with("//")) {
    parsed = url::parse("https://" + std::string(text.substr(2)));
  } else {
    parsed = url::parse(text);
    // The base is used only when the text does not parse as an absolute URL by itself; with a null
    // base the first error stands.
    if (!parsed && base != nullptr) parsed = url::parse(text, *base);
  }
  // Checked on the final URL, so a scheme taken from the base is held to https as well.
  if (!parsed || parsed->has_credentials() || parsed->scheme() != "https") return std::nullopt;
  return std::move(*parsed);
}

// The result can be shorter than the input, so indexes do not correspond. With a style block at
// byte 500 as `offset`, a reference at 20 to 35 gets the span 520 to 535.
std::vector<ResolvedReference> resolve_references(const std::vector<RawReference>& references,
                                                  const url::Url* base, std::size_t offset) {
  std::vector<ResolvedReference> out;
  out.reserve(references.size());
  for (const RawReference& r : references) {
    auto resolved = resolve_asset_reference(r.text, base);
    if (!resolved) continue;
    out.push_back({resolved->href_without_fragment(), resolved->fragment(), r.start + offset, r.end + offset,
                   r.resource, false});
  }
  return out;
}

std::optional<ReferenceEdit> local_asset_reference(const ResolvedReference& reference, const AssetMap& assets,
                                                   std::string_view prefix) {
  const auto found = assets.find(reference.url);
  if (found == assets.end()) return std::nullopt;
  std::string path = std::string(prefix) + "assets/" + found->second;
  // The span of a link href covers only the attribute value, so the bare path goes in without
  // url() around it.
  if (reference.link_href) return ReferenceEdit{std::move(path), reference.start, reference.end};
  if (reference.fragment) path += "#" + *reference.fragment;
  // The span covers the whole CSS token or function, so the replacement brings its own url(""). An
  // import string "x.css" thus becomes a url() as well, which @import accepts equally.
  std::string replacement = "url(\"";
  for (char c : path) {
    // A bare quote would end the CSS string early, and a bare backslash would start an escape.
    if (c == '\\' || c == '"') replacement.push_back('\\');
    replacement.push_back(c);
  }
  replacement += "\")";
  return ReferenceEdit{std::move(replacement), reference.start, reference.end};
}

std::optional<std::string> apply_edits(std::string_view text, std::vector<ReferenceEdit> edits) {
  // The overlap test and the copying below both need the edits in ascending order of start.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const ReferenceEdit& a, const ReferenceEdit& b) { return a.start < b.start; });
  std::string out;
  std::size_t cursor = 0;
  for (const ReferenceEdit& e : edits) {
    // Touching edits such as 10 to 20 and 20 to 25 pass; 10 to 20 with 15 to 25 fails, as 15 is
    // below the cursor at 20. The bounds must be tested before the boundary checks, which index
    // into the text.
    if (e.start < cursor || e.end < e.start || e.end > text.size() || !on_char_boundary(text, e.start) ||
        !on_char_boundary(text, e.end)) {
      // One bad edit discards all of them, so a half-edited text is never returned.
      return std::nullopt;
    }
    out.append(text.substr(cursor, e.start - cursor));
    out += e.replacement;
    cursor = e.end;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace qen::assets
