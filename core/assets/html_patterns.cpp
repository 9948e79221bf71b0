#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/assets/html_patterns.h"

#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "contracts/json/utf8.h"

namespace qen::assets {

namespace {

constexpr std::size_t kPatternCount = 5;

struct PatternInfo {
  std::string_view text;
  std::string_view name;
  bool ends_with_gt;  // every match ends in ">"
};

constexpr std::array<PatternInfo, kPatternCount> kPatterns{{
    {R"((?i)<style\b[^>]*>)", "style pattern", true},
    {R"((?i)</style\s*>)", "style end pattern", true},
    {R"((?i)<link\b[^>]*>)", "link pattern", true},
    {R"(&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|(quot|apos|lt|gt|amp));)", "entity pattern", false},
    {R"re((?i)\s([a-z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", "attribute pattern", false},
}};

const PatternInfo& info(HtmlPattern p) { return kPatterns[static_cast<std::size_t>(p)]; }

pcre2_code* compile(HtmlPattern p) {
  const PatternInfo& i = info(p);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(i.text.data()), i.text.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    // The patterns are part of the program: one that does not compile is a fatal internal error.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(i.name.size()), i.name.data());
    std::abort();
  }
  // Without JIT support the interpreter runs the same patterns under the same limit.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// Compiled once per process on first use; never freed.
const pcre2_code* compiled(HtmlPattern p) {
  static std::array<std::once_flag, kPatternCount> once;
  static std::array<pcre2_code*, kPatternCount> codes{};
  const auto index = static_cast<std::size_t>(p);
  std::call_once(once[index], [p, index] { codes[index] = compile(p); });
  return codes[index];
}

// The match context of one thread: the match limit and a JIT stack of up to 8 MiB.
class ThreadMatchContext {
 public:
  ThreadMatchContext() : context_(pcre2_match_context_create(nullptr)) {
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, kPatternMatchLimit);
    stack_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~ThreadMatchContext() {
    if (context_ != nullptr) pcre2_match_context_free(context_);
    if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_ = nullptr;
};

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext context;
  return context.get();
}

}  // namespace

std::string_view pattern_text(HtmlPattern p) { return info(p).text; }
std::string_view pattern_name(HtmlPattern p) { return info(p).name; }

struct PatternSearch::Impl {
  const pcre2_code* code = nullptr;
  std::string_view text;
  std::size_t subject_size = 0;  // the searched prefix of `text`
  bool usable = false;
  std::uint32_t options = PCRE2_NO_UTF_CHECK;
  pcre2_match_data* data = nullptr;
  int pairs = 0;  // ovector pairs set by the last successful search

  ~Impl() {
    if (data != nullptr) pcre2_match_data_free(data);
  }
};

PatternSearch::PatternSearch(HtmlPattern pattern, std::string_view text, MatchEngine engine)
    : impl_(std::make_unique<Impl>()) {
  impl_->code = compiled(pattern);
  impl_->text = text;
  impl_->data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  // Searches skip PCRE2's own UTF check (which would rescan the rest of the text on every call), so the
  // text is checked here, once.
  impl_->usable = impl_->data != nullptr && json::is_valid_utf8(text);
  if (engine == MatchEngine::Interpreter) impl_->options |= PCRE2_NO_JIT;
  impl_->subject_size = text.size();
  if (info(pattern).ends_with_gt) {
    const auto last = text.rfind('>');
    impl_->subject_size = last == std::string_view::npos ? 0 : last + 1;
  }
}

PatternSearch::PatternSearch(PatternSearch&&) noexcept = default;
PatternSearch::~PatternSearch() = default;

bool PatternSearch::find(std::size_t from) {
  Impl& s = *impl_;
  s.pairs = 0;
  if (!s.usable || from > s.subject_size) return false;
  pcre2_match_context* context = thread_match_context();
  if (context == nullptr) return false;
  const int rc = pcre2_match(s.code, reinterpret_cast<PCRE2_SPTR>(s.text.data()), s.subject_size, from,
                             s.options, s.data, context);
  // rc < 0: no match, the match limit, or another failure of the engine; all count as no match.
  if (rc <= 0) return false;
  s.pairs = static_cast<int>(pcre2_get_ovector_count(s.data));
  return true;
}

std::optional<TextSpan> PatternSearch::group(int index) const {
  const Impl& s = *impl_;
  if (index < 0 || index >= s.pairs) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  const PCRE2_SIZE start = ovector[2 * index];
  const PCRE2_SIZE end = ovector[2 * index + 1];
  if (start == PCRE2_UNSET || end == PCRE2_UNSET) return std::nullopt;
  return TextSpan{start, end};
}

}  // namespace qen::assets
