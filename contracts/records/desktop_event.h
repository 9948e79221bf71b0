#pragma once

// `DesktopEvent`, the crash-report event: which version failed, on which operating system, with which
// error code, message and stack. Written in two forms (compact, and pretty with two blanks per level),
// members in this order:
//   appVersion, arelleVersion?, errorCode, kind, message?, os{arch,family,version}, schemaVersion, source,
//   stack[{function,line?}]
// Read strictly from a stored report: unknown and repeated members are refused at every level, every
// pattern and spelling is checked, and absent or null optional members read as absent.
//
// This build also runs on Linux, so the operating-system family has the value "linux" besides "macos"
// and "windows".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contracts/core/error_code.h"
#include "contracts/core/patterns.h"
#include "contracts/core/schema_version.h"
#include "contracts/json/reader.h"
#include "contracts/json/value.h"

namespace qen::contracts {

enum class EventKind : std::uint8_t { CrashReport };
enum class EventSource : std::uint8_t { Shell, Sidecar, Ui };
enum class OsArch : std::uint8_t { Aarch64, X86_64 };
enum class OsFamily : std::uint8_t { Linux, Macos, Windows };

std::string_view to_string(EventKind v);    // "crashReport"
std::string_view to_string(EventSource v);  // "shell", "sidecar", "ui"
std::string_view to_string(OsArch v);       // "aarch64", "x86_64"
std::string_view to_string(OsFamily v);     // "linux", "macos", "windows"

struct Frame {
  FrameFunction function;
  std::optional<std::uint64_t> line{};
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Os {
  OsArch arch = OsArch::X86_64;
  OsFamily family = OsFamily::Linux;
  OsVersion version;
  friend bool operator==(const Os&, const Os&) = default;
};

struct DesktopEvent {
  EventVersionText app_version;
  std::optional<ArelleVersion> arelle_version{};
  ErrorCode error_code = ErrorCode::InternalError;
  EventKind kind = EventKind::CrashReport;
  std::optional<EventMessage> message{};
  Os os;
  SchemaVersion schema_version{};
  EventSource source = EventSource::Shell;
  std::vector<Frame> stack{};
  friend bool operator==(const DesktopEvent&, const DesktopEvent&) = default;
};

// The event as a tree (for the stored report file, which embeds it as its member "event").
json::Value write_json(const Frame& v);
json::Value write_json(const Os& v);
json::Value write_json(const DesktopEvent& v);

// The compact text, appended to `out` (the size measured against the upload limit, the preview text and
// the upload body).
void write_desktop_event_compact(const DesktopEvent& event, std::string& out);
std::string serialize_desktop_event_compact(const DesktopEvent& event);
// The pretty text: each member on its own line, two blanks per level, no line break at the end.
std::string serialize_desktop_event_pretty(const DesktopEvent& event);

// Reads an event from JSON text (one value, only JSON white space around it). The error's `message()`
// adds the position.
std::expected<DesktopEvent, json::ReadError> read_desktop_event(std::string_view text);

// Readers of an already parsed value (found by argument-dependent lookup, so that a record that holds an
// event can read it as a member with json::RecordReader). They apply the event schema's strict rules.
std::expected<Frame, json::ReadError> read_json(const json::Value& v, std::type_identity<Frame>);
std::expected<Os, json::ReadError> read_json(const json::Value& v, std::type_identity<Os>);
std::expected<DesktopEvent, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<DesktopEvent>);

}  // namespace qen::contracts
