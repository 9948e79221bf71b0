/*
 * Converts crash-report events to JSON text and back, with a value tree as the step between. For
 * writing, the `write_json` overloads build the tree from the inside out, with frames and system
 * data found by argument-dependent lookup, and the JSON writer then formats it. For reading, the
 * text is parsed first and the `read_json` overloads then fill local variables member by member; a
 * record is put together only once its reader has finished without error. A parse failure and a
 * refused member reach the caller as the same error type.
 */
#include "contracts/records/desktop_event.h"

#include <utility>

#include "contracts/json/writer.h"
#include "contracts/records/spellings.h"

namespace qen::contracts {

std::string_view to_string(EventKind v) { return json::spelling(v); }
std::string_view to_string(EventSource v) { return json::spelling(v); }
std::string_view to_string(OsArch v) { return json::spelling(v); }
std::string_view to_string(OsFamily v) { return json::spelling(v); }

// ---- Writing --------------------------------------------------------------------------------------------

json::Value write_json(const Frame& v) {
  return json::ObjectBuilder().add("function", v.function).add_optional("line", v.line).build();
}

json::Value write_json(const Os& v) {
  return json::ObjectBuilder().add("arch", v.arch).add("family", v.family).add("version", v.version).build();
}

// The order of these calls is the order of members in the text. The stack is added
// unconditionally, so an empty one is written as [] and still satisfies the reader, which requires
// the member; absent optional members are left out altogether.
json::Value write_json(const DesktopEvent& v) {
  return json::ObjectBuilder()
      .add("appVersion", v.app_version)
      .add_optional("arelleVersion", v.arelle_version)
      .add("errorCode", v.error_code)
      .add("kind", v.kind)
      .add_optional("message", v.message)
      .add("os", v.os)
      .add("schemaVersion", v.schema_version)
      .add("source", v.source)
      .add("stack", v.stack)
      .build();
}

// Every text of an event passed its pattern and is valid UTF-8, so the lossy writers never replace
// anything here; they only spare the impossible error path.
void write_desktop_event_compact(const DesktopEvent& event, std::string& out) {
  // The text is built in a string of its own and then appended, so what `out` already holds stays
  // in front.
  out += json::write_compact_lossy(write_json(event));
}

std::string serialize_desktop_event_compact(const DesktopEvent& event) {
  return json::write_compact_lossy(write_json(event));
}

std::string serialize_desktop_event_pretty(const DesktopEvent& event) {
  return json::write_pretty_lossy(write_json(event));
}

// ---- Reading --------------------------------------------------------------------------------------------

namespace {

// One rule set shared by the three record readers below, so nested frames and system data are held
// to the same strictness as the event around them.
constexpr const json::RecordRules& rules = json::strict_document_rules;

}  // namespace

// The `type_identity` argument carries no data; it picks the overload, since functions cannot
// differ by return type alone.
std::expected<Frame, json::ReadError> read_json(const json::Value& v, std::type_identity<Frame>) {
  std::optional<FrameFunction> function;
  std::optional<std::uint64_t> line;
  auto done =
      json::RecordReader(v, "Frame", rules).required("function", function).optional("line", line).finish();
  if (!done) return std::unexpected(std::move(done.error()));
  // `function` may be dereferenced only after the check above, whereas `line` is passed on as it
  // is, because empty is a valid outcome for it.
  return Frame{std::move(*function), line};
}

std::expected<Os, json::ReadError> read_json(const json::Value& v, std::type_identity<Os>) {
  OsArch arch{};
  OsFamily family{};
  std::optional<OsVersion> version;
  auto done = json::RecordReader(v, "Os", rules)
                  .required("arch", arch)
                  .required("family", family)
                  .required("version", version)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return Os{arch, family, std::move(*version)};
}

std::expected<DesktopEvent, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<DesktopEvent>) {
  // An empty optional means two things in this function: for required members such as this one,
  // not read yet; for `arelle_version` and `message`, absent from the document.
  std::optional<EventVersionText> app_version;
  std::optional<ArelleVersion> arelle_version;
  ErrorCode error_code{};
  EventKind kind{};
  std::optional<EventMessage> message;
  std::optional<Os> os;
  SchemaVersion schema_version;
  EventSource source{};
  std::vector<Frame> stack;
  auto done = json::RecordReader(v, "DesktopEvent", rules)
                  .required("appVersion", app_version)
                  .optional("arelleVersion", arelle_version)
                  .required("errorCode", error_code)
                  .required("kind", kind)
                  .optional("message", message)
                  .required("os", os)
                  .required("schemaVersion", schema_version)
                  .required("source", source)
                  .required("stack", stack)
                  .finish();
  if (!done) return std::unexpected(std::move(done.error()));
  // The values are matched to the fields by position, so this list has to follow the declaration
  // order of `DesktopEvent`.
  return DesktopEvent{std::move(*app_version),
                      std::move(arelle_version),
                      error_code,
                      kind,
                      std::move(message),
                      std::move(*os),
                      schema_version,
                      source,
                      std::move(stack)};
}

std::expected<DesktopEvent, json::ReadError> read_desktop_event(std::string_view text) {
  auto v = json::parse(text);
  // Nothing is read from the tree unless the whole text parsed.
  if (!v) return std::unexpected(std::move(v.error()));
  return read_json(*v, std::type_identity<DesktopEvent>{});
}

}  // namespace qen::contracts
