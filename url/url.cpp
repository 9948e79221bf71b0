// The basic URL parser of the URL Standard (without state override), over UTF-8 bytes. Non-ASCII bytes
// are percent-encoded byte by byte wherever the standard percent-encodes a code point, which gives the
// same result as encoding the code point's UTF-8 form.

#include "url/url.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"
#include "text/hex.h"
#include "url/idna.h"

namespace qen::url {

namespace {

// Marks the end of input in the int-valued at() helpers. They widen bytes as unsigned char, to 0
// to 255, so not even the byte 0xFF can be mistaken for it.
constexpr int kEof = -1;

// Percent-encode sets, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is encoded only in the queries of special schemes; the Query state picks between
// this set and the plain one.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// The sets build on each other: path extends query, and userinfo extends path. None of them
// contains '%', so an escape already in the input, such as "%41", is not encoded twice.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range '[' to '^' also covers the backslash and ']'. Encoding '/', ':' and '@' keeps a stored
// username or password from being read as URL structure when the serialisation is parsed again.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// The byte has to be unsigned for the shift to give a valid index: 0xE9 splits into 14 and 9 and
// is written as "%E9".
template <class Pred>
void percent_encode_append(std::string& out, unsigned char c, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) percent_encode_append(out, c, in_set);
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// after it is kept, and the result may hold any byte, zero and ill-formed UTF-8 included.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both lookaheads inside the text: in "a%4" the '%' is at 1 and 3 < 3 is
    // false, so it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && text::is_ascii_hex_digit(s[i + 1]) &&
        text::is_ascii_hex_digit(s[i + 2])) {
      out.push_back(
          static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// This test runs on a domain that is already percent-decoded, so a '%' left in it is refused.
// Opaque hosts are not decoded and may keep theirs.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The comparison is exact, so the scheme must already be lower case, which the scheme states of
// the parser see to.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && text::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && text::is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter must end the text or be followed by a delimiter: "C|" and "C|/x" match, but "C|x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Path segments are compared while still percent-encoded, so an escaped dot has to be recognised
// here, in either case of the hex digit.
bool is_single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// --- IPv4 -------------------------------------------------------------------------------------------

// An IPv4 number; nullopt on failure. Values above 2^32 saturate (they fail later anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number, which is what makes "1..2" fail as an address.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix sets the radix: "0x1F" is 31 and "017" is 15. A lone "0" is too short for either
  // prefix and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Reached with a bare "0x", which counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  // From the cap, one more step gives at most 2^40 * 16 + 15, far inside 64 bits. The cap is still
  // above the largest limit in parse_ipv4, 2^32, so a capped value is refused there.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : input) {
    int d;
    if (radix == 16) {
      if (!text::is_ascii_hex_digit(c)) return std::nullopt;
      d = text::hex_digit_value(c);
    } else if (radix == 10) {
      if (!text::is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// The result has at least one part, even for empty input, so callers may use back() at once. A
// trailing dot gives a trailing empty part. The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// Decides whether parse_host reads a domain as an IPv4 address. After a true result a malformed
// address is an error and does not fall back to a domain, so "a.1" is refused.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." counts as ending in "4". An empty input has no last
  // label and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits are enough even where the number itself is malformed: "09" is not valid octal, yet it
  // must reach the IPv4 parser and fail there.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return text::is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

namespace {

// The last number fills all the bytes that the earlier ones leave. "1.2" puts 1 in the top byte
// and 2 in the lower 24 bits, which gives 1.0.0.2.
std::expected<Ipv4Octets, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  }
  // With four parts the last must be below 2^8, with one part below 2^32. Having one to four parts
  // keeps the shift between 8 and 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  // The earlier numbers go to shifts 24, 16 and 8. Each is at most 255 and the last stays under
  // its limit, so the fields do not overlap.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Ipv4Octets{static_cast<std::uint8_t>(ipv4 >> 24), static_cast<std::uint8_t>(ipv4 >> 16),
                    static_cast<std::uint8_t>(ipv4 >> 8), static_cast<std::uint8_t>(ipv4)};
}

// --- IPv6 -------------------------------------------------------------------------------------------

std::expected<Ipv6Pieces, UrlError> parse_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto fail = std::unexpected(UrlError::InvalidIpv6);

  // A leading "::" counts as one piece, which stays zero: "::1" goes on with piece_index and
  // compress both at 1. A single leading colon is an error.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return fail;
    // A colon where a piece should start is the second one of "::", since the first was consumed
    // after the previous piece. A second compression would be ambiguous and fails.
    if (at(pointer) == ':') {
      if (compress != -1) return fail;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // Stops after four digits, so value fits 16 bits. In "12345" the "5" is left over and fails
    // below as an unexpected character.
    while (length < 4 && text::is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + text::hex_digit_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return fail;
      // The digits just read belong to a dotted address, so they are given back and read again as
      // decimal.
      pointer -= static_cast<std::size_t>(length);
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail;
          }
        }
        if (!text::is_ascii_digit(at(pointer))) return fail;
        while (text::is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++pointer;
        }
        // Two octets share one piece: 192 and then 168 give 192 * 256 + 168, which is 0xC0A8. The
        // index moves on after the second and the fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single trailing colon, as in "1:", is an error. In "1::" the next character is another
      // colon, which the loop takes as the compression.
      if (at(pointer) == kEof) return fail;
    } else if (at(pointer) != kEof) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end and leaves zeros in the gap. For "1::2" compress is 2
    // and piece_index is 3, so one swap exchanges pieces 7 and 2, giving 1:0:0:0:0:0:0:2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces have to be written out.
    return fail;
  }
  return address;
}

// --- Hosts ------------------------------------------------------------------------------------------

std::expected<Host, UrlError> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input) {
    if (c != '%' && is_forbidden_host_code_point(c)) return std::unexpected(UrlError::InvalidHost);
  }
  Host h;
  h.kind = HostKind::Opaque;
  h.text = percent_encode(input, in_c0_control_set);
  return h;
}

}  // namespace

std::string_view to_string(UrlError e) {
  switch (e) {
    case UrlError::MissingScheme: return "the URL has no scheme and no usable base";
    case UrlError::InvalidHost: return "the URL's host is invalid";
    case UrlError::InvalidDomain: return "the URL's domain is invalid";
    case UrlError::InvalidIpv4: return "the URL's IPv4 address is invalid";
    case UrlError::InvalidIpv6: return "the URL's IPv6 address is invalid";
    case UrlError::InvalidPort: return "the URL's port is invalid";
  }
  return "the URL is invalid";
}

std::string serialize_ipv4(const Ipv4Octets& a) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(a[i]);
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Pieces& a) {
  // The first longest run of two or more zero pieces.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 becomes
    // "1::2:0:0:3:4". A single zero piece is written out.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run. The first non-zero piece clears the flag, so zeros
    // after it are written again.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Past the start, the previous piece has already written its colon, so one more completes
      // "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // A 16-bit piece needs at most four hex digits, so the conversion cannot run out of room. It
    // writes lower case without leading zeros.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" passes the test on its first character, so the size check has to come before the
    // brackets are cut off.
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::InvalidIpv6);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    Host h;
    h.kind = HostKind::Ipv6;
    h.ipv6 = *a;
    h.text = "[" + serialize_ipv6(*a) + "]";
    return h;
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(UrlError::InvalidHost);
  // Decoding comes before the mapping, and the forbidden bytes are checked on the result, because
  // decoding can bring out delimiters: "a%2Fb" turns into "a/b" and is refused.
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(UrlError::InvalidDomain);
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError::InvalidHost);
  }
  if (ends_in_a_number(*ascii)) {
    auto a = parse_ipv4(*ascii);
    if (!a) return std::unexpected(a.error());
    Host h;
    h.kind = HostKind::Ipv4;
    h.ipv4 = *a;
    h.text = serialize_ipv4(*a);
    return h;
  }
  Host h;
  h.kind = HostKind::Domain;
  h.text = std::move(*ascii);
  return h;
}

// --- The parser -------------------------------------------------------------------------------------

class Parser {
 public:
  // Copies the input but keeps just a pointer to the base, which must stay alive until run()
  // returns.
  Parser(std::string_view raw, const Url* base) : base_(base) {
    // Leading and trailing C0 control or space removed, then every tab and newline.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    input_.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      const char c = raw[i];
      if (c != '\t' && c != '\n' && c != '\r') input_.push_back(c);
    }
  }

  std::expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Takes a signed index and answers kEof for positions outside the input, so the states can look
  // ahead without a bounds check.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view from_pointer() const {
    const auto p = static_cast<std::size_t>(std::max<std::ptrdiff_t>(pointer_, 0));
    return p <= input_.size() ? std::string_view(input_).substr(p) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string input_;
  // Not owned, and null when there is no base.
  const Url* base_;
  Url url_;
  // Signed because a state may set it to -1, so that the increment of the loop leads back to the
  // first byte.
  std::ptrdiff_t pointer_ = 0;
  // Holds the piece being read. It contains raw input bytes except in the Path state, which
  // encodes each byte as it adds it.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Set at the first ':' of the credentials. From then on everything goes to the password, and
  // further colons are encoded.
  bool password_token_seen_ = false;
};

std::expected<Url, UrlError> Parser::run() {
  State state = State::SchemeStart;
  // Each pass handles one byte or kEof. A state that decrements the pointer hands the same
  // character to the next state. The loop has no condition of its own because the last state must
  // still see kEof.
  for (pointer_ = 0;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::SchemeStart:
        if (text::is_ascii_alpha(c)) {
          buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(pointer_ + 1) == '/') {
            state = State::PathOrAuthority;
            // Steps over the first slash, so the next state sees the character that follows it.
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            // An opaque path is kept as a single string, and the OpaquePath state needs this first
            // element to append to.
            url_.path_ = {std::string()};
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          // The text turned out not to start with a scheme, so reading starts again at index 0
          // after the increment.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        // Against a base with an opaque path a bare fragment can still be resolved: with the base
        // "mailto:a", "#x" works and "b" fails.
        if (!base_ || (base_->opaque_path_ && c != '#')) return std::unexpected(UrlError::MissingScheme);
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --pointer_;
        } else {
          state = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // The reference repeats the scheme of the base. Two slashes make it absolute; without
        // them, "http:b" is resolved like "b".
        if (c == '/' && at(pointer_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the authority of the base but not its path, which is built anew
          // from the reference.
          copy_authority_from_base();
          state = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(pointer_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An '@' followed by another one was part of the credentials: "a@b@h" gives the username
          // "a%40b" and the host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (unsigned char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_, b, in_userinfo_set);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::InvalidHost);
          // Goes back over the buffered bytes so that the Host state reads them again; the extra
          // one makes up for the loop increment. The count is right because the buffer holds one
          // raw byte for each input byte.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(UrlError::InvalidHost);
          auto h = parse_host(buffer_, special());
          if (!h) return std::unexpected(h.error());
          url_.host_ = std::move(*h);
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          // A special URL needs a host; for other schemes an empty one is accepted.
          if (special() && buffer_.empty()) return std::unexpected(UrlError::InvalidHost);
          auto h = parse_host(buffer_, special());
          if (!h) return std::unexpected(h.error());
          url_.host_ = std::move(*h);
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (text::is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the value is at most 65535 before the next
              // multiplication and cannot overflow.
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            const auto def = Url::default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::PathStart;
          --pointer_;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = Host{HostKind::Domain, "", {}, {}};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            state = State::Path;  // the buffer goes on as the first path segment
          } else if (buffer_.empty()) {
            url_.host_ = Host{HostKind::Domain, "", {}, {}};
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer_, true);
            if (!h) return std::unexpected(h.error());
            if (h->kind == HostKind::Domain && h->text == "localhost") h->text.clear();
            url_.host_ = std::move(*h);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // Dots at the end of a path leave an empty segment for the trailing slash: "/a/b/.."
            // becomes "/a/" and not "/a".
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Applies to the first segment of a file path. Writing "C|" as "C:" matters later,
            // since shorten_path protects just the form with a colon.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          }
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          percent_encode_append(buffer_, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // Uses the smallest encode set, so spaces and quotes inside an opaque path stay as
          // written.
          percent_encode_append(url_.path_[0], static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The scheme picks the encode set: "it's" becomes "it%27s" in an http query and stays
          // unchanged for a scheme that is not special.
          if (special()) {
            *url_.query_ += percent_encode(buffer_, in_special_query_set);
          } else {
            *url_.query_ += percent_encode(buffer_, in_query_set);
          }
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        // A further '#' is ordinary text here and is not encoded, as the fragment set does not
        // contain it.
        if (c != kEof) percent_encode_append(*url_.fragment_, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    // The machine stops once a step leaves the pointer on the end of the input.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  // Moves the result out, so a Parser serves for one run.
  return std::move(url_);
}

// --- Url --------------------------------------------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // The scheme "file" ends up here too: it is special but has no default port.
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::host_unbracketed() const {
  // The stored text of an IPv6 host includes the brackets, so the bare form is written afresh from
  // the pieces.
  if (host_.kind == HostKind::Ipv6) return serialize_ipv6(host_.ipv6);
  return host_.text;
}

std::string Url::host_and_port() const {
  std::string out = host_.text;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::pathname() const {
  // An opaque path is returned without a leading slash, unlike the joined segments below.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

// An empty query gives an empty string here, while href still writes its "?".
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string Url::href_without_fragment() const {
  std::string out = scheme_;
  out.push_back(':');
  if (has_host()) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // A password without a username is written as ":p@", so the colon keeps it from being read
      // back as a username.
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host_.text;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  // Tests for presence and not for content, so an empty fragment keeps its "#".
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::expected<Url, UrlError> parse(std::string_view input) { return Parser(input, nullptr).run(); }
// The base is read during this call alone; the result holds its own copies of what it takes from
// it.
std::expected<Url, UrlError> parse(std::string_view input, const Url& base) { return Parser(input, &base).run(); }

}  // namespace qen::url
