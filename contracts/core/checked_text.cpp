#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "contracts/core/checked_text.h"

namespace qen::contracts {

namespace {

// Generous for the contract patterns (texts of at most a few thousand characters); a search that would
// need more counts as no match rather than running unbounded.
constexpr std::uint32_t match_limit = 1'000'000;

pcre2_code* compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code == nullptr) {
    // The patterns are fixed in the program; a pattern that does not compile is a programming error.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "contract pattern does not compile: %.*s: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), reinterpret_cast<const char*>(message));
    std::abort();
  }
  return code;
}

bool search_with(const pcre2_code* code, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), match_limit);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             context.get());
  // rc < 0 covers no match, the match limit and text that is not valid UTF-8.
  return rc >= 0;
}

}  // namespace

const void* PatternCell::code() const {
  std::call_once(once_, [this] {
    code_ = compile(pattern_);
    compiled_.store(true, std::memory_order_release);
  });
  return code_;
}

bool PatternCell::search(std::string_view text) const {
  return search_with(static_cast<const pcre2_code*>(code()), text);
}

bool pattern_search_uncached(std::string_view pattern, std::string_view text) {
  pcre2_code* code = compile(pattern);
  const bool found = search_with(code, text);
  pcre2_code_free(code);
  return found;
}

}  // namespace qen::contracts
