/*
 * Splits CSS text into tokens, one for each call of next(), until an Eof token comes back. next()
 * skips comments, looks at the code point at pos_ and hands over to a consume function, which
 * advances pos_ and returns the token with its start and end. Text is read through at(), which
 * normalises newlines and bad bytes on the fly without changing the source, so token positions
 * remain byte offsets into the original text. Names, strings and URLs carry their decoded value;
 * other tokens, including hashes and dimensions, carry an empty one.
 */
#include "core/assets/css_tokenizer.h"

#include "contracts/json/utf8.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace qen::assets::css {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The ASCII classes of a code point (the end-of-text marker is in none).
bool is_digit(char32_t c) { return c < 0x80 && text::is_ascii_digit(static_cast<int>(c)); }
bool is_hex_digit(char32_t c) { return c < 0x80 && text::is_ascii_hex_digit(static_cast<int>(c)); }
bool is_letter(char32_t c) { return c < 0x80 && text::is_ascii_alpha(static_cast<int>(c)); }
// Carriage return and form feed are missing because at() already reports both as '\n'.
bool is_whitespace(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
// Code points at or above U+0080; the end-of-text marker is not one.
bool is_non_ascii(char32_t c) { return c >= 0x80 && c <= 0x10FFFF; }
bool is_ident_start(char32_t c) { return is_letter(c) || is_non_ascii(c) || c == '_'; }
bool is_ident_code_point(char32_t c) { return is_ident_start(c) || is_digit(c) || c == '-'; }
bool is_non_printable(char32_t c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

}  // namespace

std::string_view to_string(TokenKind kind) {
  switch (kind) {
    case TokenKind::Whitespace:
      return "whitespace";
    case TokenKind::String:
      return "string";
    case TokenKind::BadString:
      return "bad-string";
    case TokenKind::Url:
      return "url";
    case TokenKind::BadUrl:
      return "bad-url";
    case TokenKind::Function:
      return "function";
    case TokenKind::AtKeyword:
      return "at-keyword";
    case TokenKind::Ident:
      return "ident";
    case TokenKind::Hash:
      return "hash";
    case TokenKind::Number:
      return "number";
    case TokenKind::Percentage:
      return "percentage";
    case TokenKind::Dimension:
      return "dimension";
    case TokenKind::Delim:
      return "delim";
    case TokenKind::Comma:
      return "comma";
    case TokenKind::Colon:
      return "colon";
    case TokenKind::Semicolon:
      return "semicolon";
    case TokenKind::Cdo:
      return "CDO";
    case TokenKind::Cdc:
      return "CDC";
    case TokenKind::OpenParen:
      return "(";
    case TokenKind::CloseParen:
      return ")";
    case TokenKind::OpenSquare:
      return "[";
    case TokenKind::CloseSquare:
      return "]";
    case TokenKind::OpenCurly:
      return "{";
    case TokenKind::CloseCurly:
      return "}";
    case TokenKind::Eof:
      return "EOF";
  }
  return "?";
}

// Decodes one code point without moving pos_; `len` is the number of source bytes it covers. At
// the end of the text `len` is 0, so lookahead by adding lengths stays put there. "\r\n" comes
// back as one '\n' of length 2.
Tokenizer::CodePoint Tokenizer::at(std::size_t pos) const {
  if (pos >= text_.size()) return {kEof, 0};
  const auto b = static_cast<unsigned char>(text_[pos]);
  if (b < 0x80) {
    if (b == 0) return {kReplacement, 1};
    if (b == '\r') return {'\n', pos + 1 < text_.size() && text_[pos + 1] == '\n' ? 2u : 1u};
    if (b == '\f') return {'\n', 1};
    return {b, 1};
  }
  // A strict UTF-8 sequence (no overlong form, no surrogate, nothing above U+10FFFF), else U+FFFD.
  const json::DecodedChar d = json::decode_utf8_at(text_, pos);
  return {d.code, d.length};
}

bool Tokenizer::valid_escape(std::size_t pos) const {
  const CodePoint first = at(pos);
  if (first.c != '\\') return false;
  // A backslash at the very end of the text counts as valid too; consume_escape then yields U+FFFD
  // for it.
  return at(pos + first.len).c != '\n';
}

// Pure lookahead. A lone "-" is not enough: "-a", "--" and "-\41" start a name, while "-1" and "-
// " do not.
bool Tokenizer::starts_ident(std::size_t pos) const {
  const CodePoint first = at(pos);
  if (first.c == '-') {
    const std::size_t p1 = pos + first.len;
    const char32_t second = at(p1).c;
    return is_ident_start(second) || second == '-' || valid_escape(p1);
  }
  if (is_ident_start(first.c)) return true;
  if (first.c == '\\') return valid_escape(pos);
  return false;
}

// Accepts "5", ".5", "+5" and "-.5", but not "+." or "-a". Callers rely on this before
// consume_number, which does not check that digits follow.
bool Tokenizer::starts_number(std::size_t pos) const {
  const CodePoint first = at(pos);
  const std::size_t p1 = pos + first.len;
  const CodePoint second = at(p1);
  if (first.c == '+' || first.c == '-') {
    if (is_digit(second.c)) return true;
    return second.c == '.' && is_digit(at(p1 + second.len).c);
  }
  if (first.c == '.') return is_digit(second.c);
  return is_digit(first.c);
}

void Tokenizer::skip_comments() {
  while (text_.substr(pos_).starts_with("/*")) {
    const auto close = text_.find("*/", pos_ + 2);
    pos_ = close == std::string_view::npos ? text_.size() : close + 2;
  }
}

void Tokenizer::skip_whitespace() {
  for (CodePoint cp = at(pos_); is_whitespace(cp.c); cp = at(pos_)) pos_ += cp.len;
}

// Expects pos_ just behind the backslash. In "\41 B" the digits give 4 * 16 + 1 = 65, "A", and the
// space only ends the escape, so the result reads "AB".
char32_t Tokenizer::consume_escape() {
  const CodePoint cp = at(pos_);
  if (cp.c == kEof) return kReplacement;
  if (!is_hex_digit(cp.c)) {
    pos_ += cp.len;
    return cp.c;
  }
  char32_t value = 0;
  // Six hex digits give at most 0xFFFFFF, so `value` cannot overflow; the range check below deals
  // with what is no code point.
  for (int digits = 0; digits < 6 && is_hex_digit(at(pos_).c); ++digits) {
    value = value * 16 + static_cast<char32_t>(text::hex_digit_value(static_cast<char>(at(pos_).c)));
    ++pos_;
  }
  if (const CodePoint next = at(pos_); is_whitespace(next.c)) pos_ += next.len;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return kReplacement;
  return value;
}

// `cp` must be the code point at pos_, since its length moves the position. What is appended is
// the normalised form, so `out` can differ in size from the source bytes.
void Tokenizer::append_current(std::string& out, CodePoint cp) {
  json::append_utf8(out, cp.c);
  pos_ += cp.len;
}

std::string Tokenizer::consume_ident_sequence() {
  std::string out;
  for (;;) {
    const CodePoint cp = at(pos_);
    if (is_ident_code_point(cp.c)) {
      append_current(out, cp);
    } else if (valid_escape(pos_)) {
      ++pos_;
      json::append_utf8(out, consume_escape());
    } else {
      return out;
    }
  }
}

// Moves over the number without computing its value. Steps of one byte are enough because the
// characters accepted here are ASCII.
void Tokenizer::consume_number() {
  auto digits = [this] {
    while (is_digit(at(pos_).c)) ++pos_;
  };
  if (const char32_t c = at(pos_).c; c == '+' || c == '-') ++pos_;
  digits();
  // A dot belongs to the number only with a digit behind it, so "1." leaves the dot for the next
  // token.
  if (at(pos_).c == '.' && is_digit(at(pos_ + 1).c)) {
    ++pos_;
    digits();
  }
  // The exponent needs a digit, directly or after a sign. "1e3" is one number, whereas in "1em"
  // the "e" stays and consume_numeric reads "em" as the unit.
  if (const char32_t e = at(pos_).c; e == 'e' || e == 'E') {
    const char32_t c1 = at(pos_ + 1).c;
    if (is_digit(c1)) {
      ++pos_;
      digits();
    } else if ((c1 == '+' || c1 == '-') && is_digit(at(pos_ + 2).c)) {
      pos_ += 2;
      digits();
    }
  }
}

Token Tokenizer::consume_numeric(std::size_t start) {
  consume_number();
  if (starts_ident(pos_)) {
    consume_ident_sequence();
    return {TokenKind::Dimension, start, pos_, {}};
  }
  if (at(pos_).c == '%') {
    ++pos_;
    return {TokenKind::Percentage, start, pos_, {}};
  }
  return {TokenKind::Number, start, pos_, {}};
}

Token Tokenizer::consume_ident_like(std::size_t start) {
  std::string name = consume_ident_sequence();
  if (at(pos_).c != '(') return {TokenKind::Ident, start, pos_, std::move(name)};
  ++pos_;
  // The comparison uses the decoded name, so "\75rl(" is recognised as "url(" as well.
  if (!text::ascii_iequals(name, "url")) return {TokenKind::Function, start, pos_, std::move(name)};
  // Keep at most one white space before a quote: it becomes the function's first token.
  while (is_whitespace(at(pos_).c) && is_whitespace(at(after(pos_)).c)) pos_ = after(pos_);
  // A quoted argument makes this an ordinary function whose string is a later token. For "url(
  // 'a')" the function token covers bytes 0 to 5, then come one white space and the string;
  // without a quote, the unquoted form is read as a single token.
  const CodePoint c0 = at(pos_);
  const char32_t c1 = at(pos_ + c0.len).c;
  const auto quote = [](char32_t c) { return c == '"' || c == '\''; };
  if (quote(c0.c) || (is_whitespace(c0.c) && quote(c1)))
    return {TokenKind::Function, start, pos_, std::move(name)};
  return consume_url(start);
}

// Expects the opening quote to be consumed already, while `start` still points at it. Text that
// ends before the closing quote yields a normal String with what was collected.
Token Tokenizer::consume_string(std::size_t start, char quote) {
  std::string value;
  for (;;) {
    const CodePoint cp = at(pos_);
    if (cp.c == static_cast<char32_t>(quote)) {
      pos_ += cp.len;
      return {TokenKind::String, start, pos_, std::move(value)};
    }
    if (cp.c == kEof) return {TokenKind::String, start, pos_, std::move(value)};
    if (cp.c == '\n') return {TokenKind::BadString, start, pos_, {}};  // the newline is not consumed
    if (cp.c == '\\') {
      // The end of the text is tested first because consume_escape would add U+FFFD there; a
      // trailing backslash in a string adds nothing.
      const CodePoint next = at(pos_ + 1);
      if (next.c == kEof) {
        ++pos_;
      } else if (next.c == '\n') {
        pos_ += 1 + next.len;  // a line continuation
      } else {
        ++pos_;
        json::append_utf8(value, consume_escape());
      }
      continue;
    }
    append_current(value, cp);
  }
}

// Reads the unquoted form after "url(". Leading and trailing white space is left out of the value
// but lies inside the token's span, and a missing ")" at the end of the text is accepted.
Token Tokenizer::consume_url(std::size_t start) {
  std::string value;
  skip_whitespace();
  for (;;) {
    const CodePoint cp = at(pos_);
    if (cp.c == ')') {
      pos_ += cp.len;
      return {TokenKind::Url, start, pos_, std::move(value)};
    }
    if (cp.c == kEof) return {TokenKind::Url, start, pos_, std::move(value)};
    // White space may only precede ")" or the end of the text: "url(a )" is valid, "url(a b)"
    // becomes a BadUrl.
    if (is_whitespace(cp.c)) {
      skip_whitespace();
      const CodePoint next = at(pos_);
      if (next.c == ')') {
        pos_ += next.len;
        return {TokenKind::Url, start, pos_, std::move(value)};
      }
      if (next.c == kEof) return {TokenKind::Url, start, pos_, std::move(value)};
      consume_bad_url_remnants();
      return {TokenKind::BadUrl, start, pos_, {}};
    }
    if (cp.c == '"' || cp.c == '\'' || cp.c == '(' || is_non_printable(cp.c)) {
      pos_ += cp.len;
      consume_bad_url_remnants();
      return {TokenKind::BadUrl, start, pos_, {}};
    }
    if (cp.c == '\\') {
      // Must be tested before pos_ moves, as valid_escape looks for the backslash itself.
      const bool escape = valid_escape(pos_);
      ++pos_;
      if (!escape) {
        consume_bad_url_remnants();
        return {TokenKind::BadUrl, start, pos_, {}};
      }
      json::append_utf8(value, consume_escape());
      continue;
    }
    append_current(value, cp);
  }
}

// Skips to behind the closing ")" so that tokenizing resumes after the broken URL instead of
// inside it. Escapes are consumed whole, which keeps "\)" from ending the skip early.
void Tokenizer::consume_bad_url_remnants() {
  for (;;) {
    const CodePoint cp = at(pos_);
    if (cp.c == kEof) return;
    if (cp.c == ')') {
      pos_ += cp.len;
      return;
    }
    if (valid_escape(pos_)) {
      ++pos_;
      consume_escape();
    } else {
      pos_ += cp.len;
    }
  }
}

Token Tokenizer::next() {
  skip_comments();
  // Taken after the comments, so a token's span does not include a comment before it.
  const std::size_t start = pos_;
  const CodePoint cp = at(pos_);
  auto single = [&](TokenKind kind) {
    pos_ += cp.len;
    return Token{kind, start, pos_, {}};
  };
  // Nothing is consumed, so further calls return Eof again at the same position.
  if (cp.c == kEof) return {TokenKind::Eof, start, start, {}};
  if (is_whitespace(cp.c)) {
    skip_whitespace();
    return {TokenKind::Whitespace, start, pos_, {}};
  }
  switch (cp.c) {
    case '"':
    case '\'':
      ++pos_;
      return consume_string(start, static_cast<char>(cp.c));
    case '#':
      // A name code point is enough here, a name start is not required: "#1a" is a Hash.
      if (is_ident_code_point(at(pos_ + 1).c) || valid_escape(pos_ + 1)) {
        ++pos_;
        consume_ident_sequence();
        return {TokenKind::Hash, start, pos_, {}};
      }
      return single(TokenKind::Delim);
    case '(':
      return single(TokenKind::OpenParen);
    case ')':
      return single(TokenKind::CloseParen);
    case '[':
      return single(TokenKind::OpenSquare);
    case ']':
      return single(TokenKind::CloseSquare);
    case '{':
      return single(TokenKind::OpenCurly);
    case '}':
      return single(TokenKind::CloseCurly);
    case ',':
      return single(TokenKind::Comma);
    case ':':
      return single(TokenKind::Colon);
    case ';':
      return single(TokenKind::Semicolon);
    case '+':
    case '.':
      if (starts_number(pos_)) return consume_numeric(start);
      return single(TokenKind::Delim);
    case '-':
      if (starts_number(pos_)) return consume_numeric(start);
      // Has to come before starts_ident, which also accepts "--" and would read "-->" as a name
      // followed by ">".
      if (text_.substr(pos_, 3) == "-->") {
        pos_ += 3;
        return {TokenKind::Cdc, start, pos_, {}};
      }
      if (starts_ident(pos_)) return consume_ident_like(start);
      return single(TokenKind::Delim);
    case '<':
      if (text_.substr(pos_ + 1, 3) == "!--") {
        pos_ += 4;
        return {TokenKind::Cdo, start, pos_, {}};
      }
      return single(TokenKind::Delim);
    case '@':
      if (starts_ident(pos_ + 1)) {
        ++pos_;
        std::string name = consume_ident_sequence();
        return {TokenKind::AtKeyword, start, pos_, std::move(name)};
      }
      return single(TokenKind::Delim);
    case '\\':
      if (valid_escape(pos_)) return consume_ident_like(start);
      return single(TokenKind::Delim);
    default:
      break;
  }
  if (is_digit(cp.c)) return consume_numeric(start);
  if (is_ident_start(cp.c)) return consume_ident_like(start);
  return single(TokenKind::Delim);
}

}  // namespace qen::assets::css
