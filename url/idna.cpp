#include "url/idna.h"

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "text/ascii.h"

namespace qen::url {

namespace {

// One immutable UTS-46 mapper for the process; ICU's instance may be used from any thread.
const UIDNA* mapper() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* m = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return instance;
}

// Errors that the URL Standard's settings do not check: hyphen placement (CheckHyphens off) and label
// and name lengths, empty labels included (VerifyDnsLength off).
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool needs_mapping(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  // An ASCII label that starts with "xn--" must be checked as punycode.
  std::size_t start = 0;
  for (;;) {
    const auto dot = domain.find('.', start);
    const auto label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() >= 4 && text::ascii_iequals(label.substr(0, 4), "xn--")) {
      return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_mapping(domain)) {
    std::string out = text::ascii_lower(domain);
    if (out.empty()) return std::nullopt;
    return out;
  }
  const UIDNA* m = mapper();
  if (!m) return std::nullopt;

  // UTF-8 to UTF-16, ill-formed sequences becoming U+FFFD (which UTS-46 then refuses).
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::vector<UChar> src(domain.size() + 1);
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len16, domain.data(),
                       static_cast<int32_t>(domain.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::vector<UChar> dest(static_cast<std::size_t>(len16) * 4 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t out_len = uidna_nameToASCII(m, src.data(), len16, dest.data(), static_cast<int32_t>(dest.size()), &info,
                                      &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dest.resize(static_cast<std::size_t>(out_len) + 1);
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out_len = uidna_nameToASCII(m, src.data(), len16, dest.data(), static_cast<int32_t>(dest.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  if ((info.errors & ~kIgnoredErrors) != 0) return std::nullopt;

  std::string out;
  out.reserve(static_cast<std::size_t>(out_len));
  for (int32_t i = 0; i < out_len; ++i) {
    if (dest[i] >= 0x80) return std::nullopt;  // ToASCII always yields ASCII; be safe
    out.push_back(static_cast<char>(dest[i]));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qen::url
