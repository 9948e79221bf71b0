#pragma once
// The crash-report sanitiser (rules version 4): turns an unsanitised report into the `DesktopEvent` that
// is stored and may later be sent. Every text is checked against a strict pattern or rewritten: a frame's
// function text with anything outside a narrow character set, a space outside angle brackets, or
// something shaped like a file extension becomes "<redacted>", and the compact event is held to 16384
// bytes by giving up frames from the outer end of the stack. Pure functions; safe on any thread,
// including a failing one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/core/error_code.h"
#include "contracts/json/writer.h"
#include "contracts/records/desktop_event.h"

namespace qen::report {

// The version of the rules below; the store writes it with every report and reads back only this one.
inline constexpr std::uint32_t kSanitizerVersion = 4;
// At most this many input frames are looked at (innermost first).
inline constexpr std::size_t kMaxFrames = 64;
// A function text may have at most this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxFunctionChars = 256;
// The compact JSON of an event may have at most this many bytes.
inline constexpr std::size_t kMaxEventBytes = 16384;

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kAnonymous = "<anonymous>";
inline constexpr std::string_view kUnknownOsVersion = "unknown";

// One frame as its producer saw it: any text, and the line when known.
struct InputFrame {
  std::string function;
  std::optional<std::uint32_t> line{};
  friend bool operator==(const InputFrame&, const InputFrame&) = default;
};

// The operating system as its producer describes it; `version` is not checked yet.
struct InputOs {
  contracts::OsFamily family = contracts::OsFamily::Linux;
  contracts::OsArch arch = contracts::OsArch::X86_64;
  std::string version;
  friend bool operator==(const InputOs&, const InputOs&) = default;
};

// The unsanitised report that every producer (the fatal-error hook, failed jobs, interface errors)
// builds. There is no message: the message of a failure never enters a report.
struct CrashInput {
  std::string app_version;  // "major.minor.patch"
  InputOs os;
  std::vector<InputFrame> frames;               // innermost call first
  std::optional<std::string> arelle_version{};  // the generator's version; no producer fills it yet
  contracts::EventSource source = contracts::EventSource::Shell;
  contracts::ErrorCode error_code = contracts::ErrorCode::InternalError;
};

enum class SanitizeError : std::uint8_t {
  InvalidAppVersion = 0,  // "the app version is not x.y.z"
  CannotBuild = 1,        // "the sanitised event could not be built"
};
std::string_view to_string(SanitizeError e);
std::string_view debug_name(SanitizeError e);

// The sanitised event: schema version 1, kind "crashReport", no message, the app version checked (a
// failure is `InvalidAppVersion`), a sidecar version that fails its pattern dropped, an operating-system
// version that fails its pattern replaced by "unknown", the frames as `sanitize_stack_frames` gives them,
// and then as many outer frames given up as needed for the compact JSON to fit in 16384 bytes
// (`CannotBuild` when even an empty stack does not fit).
std::expected<contracts::DesktopEvent, SanitizeError> sanitize_event(const CrashInput& input);

// The first 64 frames, each through `sanitize_frame`, in order; later frames are never looked at.
std::vector<contracts::Frame> sanitize_stack_frames(std::span<const InputFrame> frames);

// One frame: the function text trimmed of Unicode white space, then "<anonymous>" when empty, else
// "<redacted>" when it is too long, holds a character outside ASCII letters, digits and
// "_:<>{}$#.&*,()[] -", has a space outside balanced angle brackets or unbalanced angle brackets, or has a
// dot followed by 1 to 5 letters and digits that are not followed by "_"; else the text itself. The line
// is copied. Nothing when the chosen text fails the frame-function pattern (it never does).
std::optional<contracts::Frame> sanitize_frame(const InputFrame& frame);

// The compact JSON of an event (no white space, members in the event writer's order), written into a
// buffer that starts with room for 128 bytes: the text that is measured against the size limit,
// previewed and sent. Fails only for text that is not UTF-8, which a sanitised event never holds.
std::expected<std::string, json::WriteError> event_compact_text(const contracts::DesktopEvent& event);

// The rule of `sanitize_frame` on a text alone: the function text it would choose.
std::string sanitize_function_text(std::string_view text);

}  // namespace qen::report
