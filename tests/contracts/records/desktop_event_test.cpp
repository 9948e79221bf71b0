/*
 * Checks the JSON form of a desktop event in both directions: the exact text written, and what the
 * reader accepts or refuses. Most tests start from minimal_event; full_event copies it and fills
 * in the optional parts. For bad input, with_member edits the minimal event's JSON tree and writes
 * it out again, and read_error turns the reader's answer into one comparable string. The refusal
 * wording is compared in full, so a change to a message, a field order or a pattern shows up here.
 */
#include "contracts/records/desktop_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json/reader.h"
#include "contracts/json/writer.h"

namespace qen::contracts {
namespace {

// The smallest valid event: both optional texts are absent and the stack is empty. The .value()
// calls rely on the literals satisfying the parsers' patterns. Several tests compare against this
// event's exact text, so changing a field here means changing those strings too.
DesktopEvent minimal_event() {
  return DesktopEvent{
      .app_version = parse_app_version("1.2.3").value(),
      .arelle_version = std::nullopt,
      .error_code = ErrorCode::InternalError,
      .kind = EventKind::CrashReport,
      .message = std::nullopt,
      .os = Os{OsArch::X86_64, OsFamily::Linux, parse_os_version("Debian 12 (bookworm)").value()},
      .schema_version = SchemaVersion(),
      .source = EventSource::Shell,
      .stack = {}};
}

// Fills every optional member and picks values that stress the writer: the message holds a line
// break, quotes and a two-byte UTF-8 character, and the second frame has no line number.
DesktopEvent full_event() {
  DesktopEvent e = minimal_event();
  e.arelle_version = parse_arelle_version("2.30.1+dev").value();
  e.error_code = ErrorCode::ProcessingFailed;
  e.message = EventMessage::check("line one\nline \"two\" \xC3\xAB").value();
  e.os = Os{OsArch::Aarch64, OsFamily::Windows, parse_os_version("10.0.22631").value()};
  e.source = EventSource::Sidecar;
  e.stack = {Frame{parse_frame_function("main").value(), 42},
             Frame{parse_frame_function("<anonymous>").value(), {}}};
  return e;
}

TEST(DesktopEventWriting, MinimalEventHasSevenMembersInOrder) {
  // Absent optional members are left out rather than written as null, while an empty stack is
  // still written as []. The "os" piece uses the delimiter x because its text contains )" after
  // "bookworm", which would end a plain raw string early.
  EXPECT_EQ(serialize_desktop_event_compact(minimal_event()),
            R"({"appVersion":"1.2.3","errorCode":"INTERNAL_ERROR","kind":"crashReport",)"
            R"x("os":{"arch":"x86_64","family":"linux","version":"Debian 12 (bookworm)"},"schemaVersion":1,)x"
            R"("source":"shell","stack":[]})");
  // The write function appends to the string it is given and must not clear it, so a caller can
  // build a larger text around the event.
  std::string out = "prefix:";
  write_desktop_event_compact(minimal_event(), out);
  EXPECT_EQ(out, "prefix:" + serialize_desktop_event_compact(minimal_event()));
}

TEST(DesktopEventWriting, FullEventCompactAndPretty) {
  // Member order is part of the expected text: the names run alphabetically at each level,
  // whatever order the fields were assigned in. The frame without a line number has no "line"
  // member at all.
  EXPECT_EQ(serialize_desktop_event_compact(full_event()),
            R"({"appVersion":"1.2.3","arelleVersion":"2.30.1+dev","errorCode":"PROCESSING_FAILED",)"
            "\"kind\":\"crashReport\",\"message\":\"line one\\nline \\\"two\\\" \xC3\xAB\","
            R"("os":{"arch":"aarch64","family":"windows","version":"10.0.22631"},"schemaVersion":1,)"
            R"("source":"sidecar","stack":[{"function":"main","line":42},{"function":"<anonymous>"}]})");
  EXPECT_EQ(serialize_desktop_event_pretty(full_event()),
            "{\n"
            "  \"appVersion\": \"1.2.3\",\n"
            "  \"arelleVersion\": \"2.30.1+dev\",\n"
            "  \"errorCode\": \"PROCESSING_FAILED\",\n"
            "  \"kind\": \"crashReport\",\n"
            "  \"message\": \"line one\\nline \\\"two\\\" \xC3\xAB\",\n"
            "  \"os\": {\n"
            "    \"arch\": \"aarch64\",\n"
            "    \"family\": \"windows\",\n"
            "    \"version\": \"10.0.22631\"\n"
            "  },\n"
            "  \"schemaVersion\": 1,\n"
            "  \"source\": \"sidecar\",\n"
            "  \"stack\": [\n"
            "    {\n"
            "      \"function\": \"main\",\n"
            "      \"line\": 42\n"
            "    },\n"
            "    {\n"
            "      \"function\": \"<anonymous>\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty stack stays on one line even in the pretty form.
  EXPECT_TRUE(serialize_desktop_event_pretty(minimal_event()).ends_with("\"stack\": []\n}"));
}

TEST(DesktopEventRoundTrip, BothFormsReadBackEqual) {
  DesktopEvent big_line = full_event();
  // 18446744073709551615 is the largest u64. A reader that went through a double or a signed
  // integer would not give it back exactly.
  big_line.stack.push_back(Frame{parse_frame_function("f").value(), 18446744073709551615ull});
  DesktopEvent empty_message = minimal_event();
  // An empty message is a value of its own. It must come back as a present, empty text and not as
  // an absent one.
  empty_message.message = EventMessage::check("").value();
  for (const auto& event : {minimal_event(), full_event(), big_line, empty_message}) {
    auto compact = read_desktop_event(serialize_desktop_event_compact(event));
    ASSERT_TRUE(compact) << compact.error().message();
    EXPECT_EQ(*compact, event);
    auto pretty = read_desktop_event(serialize_desktop_event_pretty(event));
    ASSERT_TRUE(pretty) << pretty.error().message();
    EXPECT_EQ(*pretty, event);
  }
}

// The minimal event's text with one member replaced (or added, when `member` is new).
std::string with_member(std::string_view member, std::string_view value) {
  // The value argument is JSON text, so a string needs its own quotes, as in "\"crash\"". A
  // matching member is changed in place, which keeps the document order and so the point at which
  // the reader meets the bad value.
  json::Value v = json::parse(serialize_desktop_event_compact(minimal_event())).value();
  bool replaced = false;
  for (auto& m : v.members()) {
    if (m.key == member) {
      m.value = json::parse(value).value();
      replaced = true;
    }
  }
  // Taken for names the minimal event lacks, such as "message", "arelleVersion" or "extra". The
  // new member goes to the end, after the valid ones.
  if (!replaced) v.add(std::string(member), json::parse(value).value());
  return json::write_compact(v).value();
}

// Returns the refusal text without its position. The marker "<read>" matches none of the expected
// refusals, so a document that is wrongly accepted appears as a plain mismatch.
std::string read_error(const std::string& text) {
  auto r = read_desktop_event(text);
  return r ? "<read>" : r.error().text;
}

TEST(DesktopEventReading, RefusalTexts) {
  const std::string all_members =
      "one of `appVersion`, `arelleVersion`, `errorCode`, `kind`, `message`, `os`, `schemaVersion`, "
      "`source`, "
      "`stack`";
  // The wording depends on how far a value gets. For schemaVersion, 2 and -1 are integers with a
  // value that is refused, so the text is "invalid value"; 1.0 is written as floating point and
  // fails on its type first. The last rows show that missing fields are reported in a fixed order,
  // not in document order: with only "stack" and "source" present, appVersion is named, and once
  // that is there errorCode is next, because arelleVersion is optional.
  const std::vector<std::pair<std::string, std::string>> cases{
      {with_member("schemaVersion", "2"), "invalid value"},
      {with_member("schemaVersion", "0"), "invalid value"},
      {with_member("schemaVersion", "-1"), "invalid value"},
      {with_member("schemaVersion", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {with_member("schemaVersion", "\"1\""), "invalid type: string \"1\", expected i64"},
      {with_member("kind", "\"crash\""), "unknown variant `crash`, expected `crashReport`"},
      {with_member("kind", "null"), "invalid type: null, expected variant identifier"},
      {with_member("errorCode", "\"disk_full\""),
       "unknown variant `disk_full`, expected one of `NOT_AN_IXBRL_REPORT`, `INVALID_ARCHIVE`, "
       "`TAXONOMY_DOWNLOAD_FAILED`, `TAXONOMY_UNAVAILABLE`, `TAXONOMY_INCOMPLETE`, `PROCESSING_FAILED`, "
       "`DISK_FULL`, `UPDATE_REQUIRED`, `JOBS_RUNNING`, `INTERNAL_ERROR`"},
      {with_member("source", "\"UI\""), "unknown variant `UI`, expected one of `shell`, `sidecar`, `ui`"},
      {with_member("extra", "1"), "unknown field `extra`, expected " + all_members},
      {with_member("os", R"({"arch":"x86_64","family":"linux","version":"1","x":1})"),
       "unknown field `x`, expected one of `arch`, `family`, `version`"},
      {with_member("os", R"({"arch":"arm64","family":"linux","version":"1"})"),
       "unknown variant `arm64`, expected `aarch64` or `x86_64`"},
      {with_member("os", R"({"arch":"x86_64","family":"Linux","version":"1"})"),
       "unknown variant `Linux`, expected one of `linux`, `macos`, `windows`"},
      {with_member("os", R"({"arch":"x86_64","family":"linux"})"), "missing field `version`"},
      {with_member("os", R"({"arch":"x86_64","arch":"x86_64","family":"linux","version":"1"})"),
       "duplicate field `arch`"},
      {with_member("os", R"({"arch":"x86_64","family":"linux","version":"1/2"})"),
       "doesn't match pattern \"^[0-9A-Za-z. ()-]{1,64}$\""},
      {with_member("os", "null"), "invalid type: null, expected struct Os"},
      {with_member("stack", R"([{"function":"f","x":1}])"),
       "unknown field `x`, expected `function` or `line`"},
      {with_member("stack", R"([{"function":"f","line":-1}])"), "invalid value: integer `-1`, expected u64"},
      {with_member("stack", R"([{"function":"f","line":1.5}])"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_member("stack", R"([{"function":"a/b"}])"), "doesn't match pattern \"^[^/\\\\]{1,256}$\""},
      {with_member("stack", R"([{"function":""}])"), "doesn't match pattern \"^[^/\\\\]{1,256}$\""},
      {with_member("stack", R"([{"line":1}])"), "missing field `function`"},
      {with_member("stack", R"({})"), "invalid type: map, expected a sequence"},
      {with_member("appVersion", "\"1.2\""),
       "doesn't match pattern \"^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$\""},
      {with_member("message", "\"C:\\\\Users\\\\x\""), "doesn't match pattern \"^[^/\\\\]{0,2048}$\""},
      {with_member("arelleVersion", "\"\""), "doesn't match pattern \"^[0-9A-Za-z.+-]{1,32}$\""},
      {R"({"kind":"crashReport","kind":"crashReport"})", "duplicate field `kind`"},
      {R"({"stack":[],"source":"ui"})", "missing field `appVersion`"},
      {R"({"appVersion":"1.0.0","stack":[],"source":"ui"})", "missing field `errorCode`"},
      {R"([])", "invalid type: sequence, expected struct DesktopEvent"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

TEST(DesktopEventReading, AcceptsWhatTheSchemaAllows) {
  // For optional members null means the same as leaving them out. The required "kind" and "os"
  // refuse null in the test above.
  auto null_message = read_desktop_event(with_member("message", "null"));
  ASSERT_TRUE(null_message);
  EXPECT_FALSE(null_message->message.has_value());
  EXPECT_FALSE(read_desktop_event(with_member("arelleVersion", "null"))->arelle_version.has_value());

  // 4294967296 is 2^32, one more than 32 bits can hold, so line numbers must keep their full
  // 64-bit width. A null line reads as absent.
  auto lines = read_desktop_event(
      with_member("stack", R"([{"function":"f","line":null},{"function":"g","line":4294967296}])"));
  ASSERT_TRUE(lines) << lines.error().text;
  EXPECT_EQ(lines->stack, (std::vector<Frame>{Frame{parse_frame_function("f").value(), std::nullopt},
                                              Frame{parse_frame_function("g").value(), 4294967296ull}}));

  // Members in any order, white space around the value.
  auto reordered = read_desktop_event(
      "\n "
      "{\"stack\":[],\"source\":\"ui\",\"schemaVersion\":1,\"os\":{\"version\":\"14.4\",\"family\":\"macos\","
      "\"arch\":\"aarch64\"},\"kind\":\"crashReport\",\"errorCode\":\"DISK_FULL\",\"appVersion\":\"0.0.0\"} "
      "\r\n");
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(reordered->os.family, OsFamily::Macos);
  EXPECT_EQ(reordered->error_code, ErrorCode::DiskFull);

  // The message pattern allows 2048 characters: exactly that many are accepted and one more is
  // refused.
  const std::string long_message(2048, 'x');
  EXPECT_TRUE(read_desktop_event(with_member("message", "\"" + long_message + "\"")));
  EXPECT_FALSE(read_desktop_event(with_member("message", "\"" + long_message + "x\"")));
}

TEST(DesktopEventReading, DocumentErrorsCarryThePosition) {
  // The bad value stands on the second line of the text. The error keeps the bare wording in text,
  // while message() adds the position; only the line is compared, so the column may change without
  // failing the test.
  auto r = read_desktop_event("{\n  \"kind\": \"crash\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unknown variant `crash`, expected `crashReport`");
  EXPECT_TRUE(r.error().message().starts_with("unknown variant `crash`, expected `crashReport` at line 2"))
      << r.error().message();
  // Anything but white space after the closing brace makes the whole document invalid.
  EXPECT_FALSE(read_desktop_event(serialize_desktop_event_compact(minimal_event()) + "x"));
}

TEST(DesktopEventReading, ReadsAsAMemberOfALargerRecord) {
  // The event is embedded in an outer object and parsed to a tree first. read_value then reads the
  // one member from that tree instead of from text, and must give the same event as reading it
  // alone.
  const std::string file = R"({"created":"x","event":)" + serialize_desktop_event_pretty(full_event()) + "}";
  const json::Value v = json::parse(file).value();
  auto event = json::read_value<DesktopEvent>(*v.find("event"), json::strict_document_rules);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(*event, full_event());
}

}  // namespace
}  // namespace qen::contracts
