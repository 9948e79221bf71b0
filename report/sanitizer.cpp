/*
 * Turns an unsanitised crash input into the bounded event that a report holds. `sanitize_event`
 * checks the version texts, passes the frames through `sanitize_stack_frames` and `sanitize_frame`
 * to `sanitize_function_text`, then measures the compact JSON and drops frames until it fits. A
 * bad function text is replaced and a bad optional version is dropped, so only a bad app version
 * or an event that cannot be built ends in an error. The functions share no mutable state.
 */
#include "report/sanitizer.h"

#include <utility>

#include "contracts/core/patterns.h"
#include "contracts/json/utf8.h"
#include "contracts/json/writer.h"
#include "text/ascii.h"
#include "text/enum_names.h"

namespace qen::report {

namespace {

constexpr auto kSanitizeErrorNames = text::enum_names<SanitizeError>(
    SanitizeError::CannotBuild,
    {
        {SanitizeError::InvalidAppVersion, "the app version is not x.y.z", "InvalidAppVersion"},
        {SanitizeError::CannotBuild, "the sanitised event could not be built", "CannotBuild"},
    });
static_assert(kSanitizeErrorNames.complete(SanitizeError::CannotBuild));

}  // namespace

std::string_view to_string(SanitizeError e) { return kSanitizeErrorNames.text(e); }

std::string_view debug_name(SanitizeError e) { return kSanitizeErrorNames.debug(e); }

namespace {

// One character of a text: its code point (U+FFFD for a byte that does not start a valid UTF-8
// sequence, which then counts as one character) and where its bytes are.
struct Char {
  char32_t code;
  std::size_t begin;
  std::size_t end;
};

// The byte ranges follow one another without gaps, so a range of characters maps straight back to
// a substring of `s`.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const json::DecodedChar d = json::decode_utf8_at(s, i);
    out.push_back({d.code, i, i + d.length});
    i += d.length;
  }
  return out;
}

// Slash, backslash, quotes, "@" and "=" are absent, so a path or an address turns the whole text
// into the redacted mark, as does a name such as "operator==".
constexpr std::string_view kAllowedPunctuation = "_:<>{}$#.&*,()[] -";

bool allowed_char(char c) {
  return text::is_ascii_alnum(c) || kAllowedPunctuation.find(c) != std::string_view::npos;
}

// Spaces only inside balanced angle brackets.
bool brackets_and_spaces_ok(std::string_view t) {
  int depth = 0;
  for (char c : t) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // A closing bracket before its opening one fails at once, so "a->b" is refused although its
      // characters are allowed.
      if (depth == 0) return false;
      --depth;
    } else if (c == ' ' && depth == 0) {
      return false;
    }
  }
  // "f<int, long>" passes, its space being at depth 1; "operator<" ends at depth 1 and fails.
  return depth == 0;
}

// A dot followed by 1 to 5 letters and digits that are not followed by "_" looks like a file extension.
bool has_extension_shape(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '.') continue;
    std::size_t j = i + 1;
    while (j < t.size() && text::is_ascii_alnum(t[j])) ++j;
    // "main.cpp" has a run of 3 and matches; "f.constprop" has a run of 9 and "a.b_c" a run of 1
    // before "_", so neither does.
    const std::size_t run = j - (i + 1);
    if (run >= 1 && run <= 5 && (j == t.size() || t[j] != '_')) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_function_text(std::string_view text) {
  // Decoding comes first because trimming and the length limit work on characters, not bytes.
  const std::vector<Char> chars = decode(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && json::is_unicode_white_space(chars[first].code)) ++first;
  while (last > first && json::is_unicode_white_space(chars[last - 1].code)) --last;
  // This must precede the substring below, which would otherwise index an empty range.
  if (first == last) return std::string(kAnonymous);
  // Counted after trimming: 256 characters pass, 257 do not.
  if (last - first > kMaxFunctionChars) return std::string(kRedacted);
  const std::string_view t = text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
  for (char c : t) {
    // Plain `char` may be signed, so without the cast a byte of 0x80 or more could compare as
    // negative and miss this test.
    if (static_cast<unsigned char>(c) >= 0x80 || !allowed_char(c)) return std::string(kRedacted);
  }
  if (!brackets_and_spaces_ok(t)) return std::string(kRedacted);
  if (has_extension_shape(t)) return std::string(kRedacted);
  return std::string(t);
}

std::optional<contracts::Frame> sanitize_frame(const InputFrame& frame) {
  auto function = contracts::parse_frame_function(sanitize_function_text(frame.function));
  if (!function) return std::nullopt;
  contracts::Frame out{std::move(*function), std::nullopt};
  if (frame.line) out.line = *frame.line;
  return out;
}

std::vector<contracts::Frame> sanitize_stack_frames(std::span<const InputFrame> frames) {
  // `first` requires a count no larger than the span, hence the minimum.
  const auto looked_at = frames.first(std::min(frames.size(), kMaxFrames));
  std::vector<contracts::Frame> out;
  out.reserve(looked_at.size());
  for (const auto& f : looked_at) {
    // A frame that gives nothing is skipped without a gap, so the result can be shorter than the
    // input but keeps its order.
    if (auto s = sanitize_frame(f)) out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::string, json::WriteError> event_compact_text(const contracts::DesktopEvent& event) {
  std::string text;
  text.reserve(128);
  if (auto w = json::append_compact(text, contracts::write_json(event)); !w)
    return std::unexpected(w.error());
  return text;
}

std::expected<contracts::DesktopEvent, SanitizeError> sanitize_event(const CrashInput& input) {
  auto app_version = contracts::parse_app_version(input.app_version);
  if (!app_version) return std::unexpected(SanitizeError::InvalidAppVersion);

  std::optional<contracts::ArelleVersion> arelle_version;
  if (input.arelle_version) {
    // A version that fails its pattern leaves the optional empty and the event is still built.
    if (auto v = contracts::parse_arelle_version(*input.arelle_version)) arelle_version = std::move(*v);
  }

  auto os_version = contracts::parse_os_version(input.os.version);
  if (!os_version) os_version = contracts::parse_os_version(kUnknownOsVersion);
  if (!os_version) return std::unexpected(SanitizeError::CannotBuild);

  contracts::DesktopEvent event{std::move(*app_version),
                                std::move(arelle_version),
                                input.error_code,
                                contracts::EventKind::CrashReport,
                                std::nullopt,
                                contracts::Os{input.os.arch, input.os.family, std::move(*os_version)},
                                contracts::SchemaVersion(),
                                input.source,
                                sanitize_stack_frames(input.frames)};

  // The whole event is written again after each removal, so the size compared is the real one.
  // With at most 64 frames the loop ends after at most 65 measurements.
  for (;;) {
    auto text = event_compact_text(event);
    if (!text) return std::unexpected(SanitizeError::CannotBuild);
    if (text->size() <= kMaxEventBytes) return event;
    if (event.stack.empty()) return std::unexpected(SanitizeError::CannotBuild);
    // Frames are stored innermost first, so the back is the outermost call and the frames nearest
    // the failure survive longest.
    event.stack.pop_back();
  }
}

}  // namespace qen::report
