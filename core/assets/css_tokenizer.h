#pragma once
// A tokenizer of CSS text as CSS Syntax Level 3 tokenizes it, working on the bytes of the text so that
// every token carries its byte span in the text it came from.
//
// The standard's preprocessing is applied on the fly rather than to a copy: CR LF, CR and FF count as one
// newline, U+0000 and bytes that are not UTF-8 count as U+FFFD (one byte each). Comments are consumed and
// never returned. Token values are unescaped UTF-8.
//
//   qen::assets::css::Tokenizer t("a{background:url( x.png )}");
//   for (auto tok = t.next(); tok.kind != TokenKind::Eof; tok = t.next()) { ... }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qen::assets::css {

enum class TokenKind : std::uint8_t {
  Whitespace,
  String,
  BadString,
  Url,
  BadUrl,
  Function,
  AtKeyword,
  Ident,
  Hash,
  Number,
  Percentage,
  Dimension,
  Delim,
  Comma,
  Colon,
  Semicolon,
  Cdo,
  Cdc,
  OpenParen,
  CloseParen,
  OpenSquare,
  CloseSquare,
  OpenCurly,
  CloseCurly,
  Eof,
};

std::string_view to_string(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::size_t start = 0;  // byte offset of the token's first byte
  std::size_t end = 0;    // byte offset just past its last byte
  // String and Url: the unescaped value. Function, AtKeyword, Ident: the unescaped name. Otherwise empty.
  std::string value;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next token after any comments; Eof (an empty span at the end) once the text is used up, and again
  // on every later call.
  Token next();

  // Where the next token starts (before comments). `rewind` returns to an earlier `position()`.
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }

 private:
  struct CodePoint {
    char32_t c;
    std::size_t len;  // bytes; 0 at the end of the text
  };
  static constexpr char32_t kEof = 0xFFFFFFFF;

  CodePoint at(std::size_t pos) const;
  std::size_t after(std::size_t pos) const { return pos + at(pos).len; }

  bool valid_escape(std::size_t pos) const;
  bool starts_ident(std::size_t pos) const;
  bool starts_number(std::size_t pos) const;

  void skip_comments();
  void skip_whitespace();
  char32_t consume_escape();  // after the backslash
  void append_current(std::string& out, CodePoint cp);
  std::string consume_ident_sequence();
  void consume_number();
  Token consume_numeric(std::size_t start);
  Token consume_ident_like(std::size_t start);
  Token consume_string(std::size_t start, char quote);
  Token consume_url(std::size_t start);
  void consume_bad_url_remnants();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace qen::assets::css
