/*
 * Decides whether an archive entry may be kept, by its name and by its kind, and derives the key
 * under which names are compared. A name is tested as a whole for valid UTF-8 and length, then
 * split at slashes, and each component is tested for its ends, characters and stem. The functions
 * keep no state. The comparison key involves no validation, and invalid UTF-8 turns into
 * replacement characters there, so names should pass the name check before their keys are relied
 * on.
 */
#include "archive/entry_name.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "text/ascii.h"

namespace qen::archive {

namespace {

// Counted in code points, while the next limit counts UTF-8 bytes: a component of 128 two-byte
// letters has 256 bytes and is refused.
constexpr std::size_t kMaxNameChars = 1024;
constexpr std::size_t kMaxComponentBytes = 255;

// The reserved device names of Windows, in lower case ("\u00b9" is the superscript one).
constexpr std::array<std::string_view, 33> kReservedStems{
    "con",       "prn",       "aux",  "nul",       "conin$",    "conout$",  "clock$", "com0", "com1",
    "com2",      "com3",      "com4", "com5",      "com6",      "com7",     "com8",   "com9", "com\u00b9",
    "com\u00b2", "com\u00b3", "lpt0", "lpt1",      "lpt2",      "lpt3",     "lpt4",   "lpt5", "lpt6",
    "lpt7",      "lpt8",      "lpt9", "lpt\u00b9", "lpt\u00b2", "lpt\u00b3"};

bool forbidden_char(UChar32 c) {
  switch (c) {
    case '\\':
    case ':':
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
    case 0x2215:
    case 0x2216:
    case 0x29F8:
    case 0x29F9:
    case 0xFF0F:
    case 0xFF3C:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  // Besides control characters, these ranges hold invisible characters and those that change the
  // writing direction, with which a name could be displayed as something it is not.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code points of valid UTF-8 text; nothing for invalid text.
std::optional<std::vector<UChar32>> decode_utf8(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances i past one code point and gives a negative value for an ill-formed sequence, so
    // overlong forms and encoded surrogates are refused too.
    U8_NEXT(p, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool reserved_stem(std::string_view component) {
  // Windows takes a device name with an extension for the device as well. "NUL .tar.gz" gives the
  // stem "nul " here and "nul" after trimming; without a full stop the whole component is the
  // stem.
  const std::string stem = text::ascii_lower(component.substr(0, component.find('.')));
  // Trailing white space (any Unicode white space) does not make the name different to Windows.
  const auto* p = reinterpret_cast<const std::uint8_t*>(stem.data());
  std::int32_t end = static_cast<std::int32_t>(stem.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  const std::string_view trimmed(stem.data(), static_cast<std::size_t>(end));
  for (auto r : kReservedStems)
    if (trimmed == r) return true;
  return false;
}

bool safe_component(std::string_view comp) {
  if (comp.empty() || comp.size() > kMaxComponentBytes || comp == "." || comp == "..") return false;
  if (comp.back() == ' ' || comp.back() == '.') return false;
  auto cps = decode_utf8(comp);
  if (!cps) return false;
  for (UChar32 c : *cps)
    if (forbidden_char(c)) return false;
  return !reserved_stem(comp);
}

}  // namespace

std::optional<ArchiveProblem> check_entry_name(std::string_view name) {
  // Only one slash goes: "a/" is checked as "a", but "a//" leaves an empty last component and
  // fails. An absolute "/a" and an empty name fail on an empty component too.
  if (name.ends_with('/')) name.remove_suffix(1);
  auto cps = decode_utf8(name);
  if (!cps || cps->size() > kMaxNameChars) return ArchiveProblem::UnsafeName;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view comp =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!safe_component(comp)) return ArchiveProblem::UnsafeName;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

std::string comparison_name(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  // The root locale keeps the key independent of the user's language; Turkish rules would map "I"
  // to a dotless letter. Lowercasing can leave text that is no longer in NFC, hence the second
  // pass.
  text.toLower(icu::Locale::getRoot());
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<ArchiveProblem> check_entry_kind(std::uint8_t host_system, std::uint32_t external_attributes) {
  if (external_attributes == 0) return std::nullopt;
  // The upper 16 bits hold a Unix mode, which is used whatever the host system if it is not zero:
  // 0xA1FF0000 gives 0120777, a symbolic link.
  std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) {
    switch (host_system) {
      case 3:
        return std::nullopt;  // made on Unix without a mode: no kind
      case 0:                 // MS-DOS: the directory attribute decides
        mode = (external_attributes & 0x10) ? 0040775 : 0100664;
        // Read-only clears the write bits and keeps the type bits: 0100664 becomes 0100444, still
        // a regular file.
        if (external_attributes & 0x01) mode &= 0140555;
        break;
      default:
        return std::nullopt;
    }
  }
  switch (mode & 0170000) {
    case 0:
    case 0040000:
    case 0100000:
      return std::nullopt;
    case 0120000:
      return ArchiveProblem::SymbolicLink;
    default:
      return ArchiveProblem::NotARegularFile;
  }
}

}  // namespace qen::archive
