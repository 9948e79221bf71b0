/*
 * Pins how requests from the user interface are decoded, down to the exact error texts. Request
 * text is parsed to a JSON value first and then given to decode_request for a known record type,
 * or to decode_command_request, which picks the record by command name. Failure tests run tables
 * of FailureCase entries, whose decoders hide the record type so that different records share one
 * loop. The remaining tests cover complete records, the set of commands, the texts that wrap a
 * decoding error, and the parsers for menu commands and ids.
 */
#include "contracts/records/ui_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "contracts/json/reader.h"

namespace qen::contracts {
namespace {

// The first two are lower-case hyphenated UUIDs that serve wherever such an id is needed; they
// differ so that swapped fields are noticed. The third has the other id form, 32 hex digits
// without hyphens.
constexpr const char* kJob = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kViewer = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kReport = "0123456789abcdef0123456789abcdef";
// These are complete error texts, pattern included, so rewording the message or altering the
// expression fails the id cases below.
const std::string kUuidPattern =
    "doesn't match pattern \"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$\"";
const std::string kCrashIdPattern = "doesn't match pattern \"^[0-9a-f]{32}$\"";

// Bad test input is recorded as a failure, and a default value is returned so that the caller can
// go on. EXPECT is used because a gtest ASSERT can't appear in a function that returns a value.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Success gives the marker "<decoded>", which lets requests that must decode sit in the same
// tables as those that must fail.
template <class R>
std::string error_of(const std::string& text) {
  auto r = decode_request<R>(parsed(text));
  if (r) return "<decoded>";
  return r.error().text;
}

// The request and its error text go into the failure message, because the line number alone would
// not tell which of the many callers was at fault.
template <class R>
R decoded(const std::string& text) {
  auto r = decode_request<R>(parsed(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text);
  return std::move(r).value();
}

// One failing request and the exact text it gives.
struct FailureCase {
  // Erasing the record type behind a function from text to text is what lets one vector mix cases
  // for different requests.
  std::function<std::string(const std::string&)> decode;
  std::string request;
  std::string text;
};

// Binds a record type to error_of, so a table row names its type once and the loop needs no
// template argument.
template <class R>
std::function<std::string(const std::string&)> as() {
  return [](const std::string& text) { return error_of<R>(text); };
}

// The wording depends on how many choices there are: none gives "there are no fields", one is
// named alone, two are joined by "or", and three or more follow "expected one of". Fields and
// enumeration variants share this scheme.
TEST(DecodeRequest, FailureTexts) {
  // A number counts as a float if it is written as one, so 5.0 and 1e20 are named as floating
  // point. For an unsigned field, -1 is an "invalid value" since its type fits but its range does
  // not, while 1.5 is an "invalid type". An enumeration given a non-string reports "expected
  // string or map", and a wrong string reports the unknown variant. The crash report ids have 31
  // digits, 33 digits and upper-case digits.
  const std::vector<FailureCase> cases{
      // Unknown, missing and mistyped keys.
      {as<OpenReportRequest>(), R"({"path":"a","extra":1})", "unknown field `extra`, expected `path`"},
      {as<OpenReportRequest>(), R"({})", "missing field `path`"},
      {as<OpenReportRequest>(), R"({"path":null})", "invalid type: null, expected a string"},
      {as<OpenReportRequest>(), R"({"pathx":"a"})", "unknown field `pathx`, expected `path`"},
      {as<ChooseReportRequest>(), R"({"x":1})", "unknown field `x`, expected `jobId` or `reportPath`"},
      {as<AnswerConsentRequest>(), R"({"aaa":1})",
       "unknown field `aaa`, expected one of `consentId`, `decision`, `jobId`"},
      {as<Empty>(), R"({"a":1})", "unknown field `a`, there are no fields"},
      {as<SetSettingsRequest>(), R"({"language":"nl","mode":"x"})",
       "unknown field `mode`, expected `language` or `theme`"},
      // The whole request of the wrong type.
      {as<OpenReportRequest>(), R"("x")", "invalid type: string \"x\", expected struct OpenReportRequest"},
      {as<OpenReportRequest>(), R"(5)", "invalid type: integer `5`, expected struct OpenReportRequest"},
      {as<OpenReportRequest>(), R"(-5)", "invalid type: integer `-5`, expected struct OpenReportRequest"},
      {as<OpenReportRequest>(), R"(null)", "invalid type: null, expected struct OpenReportRequest"},
      {as<OpenReportRequest>(), R"(true)", "invalid type: boolean `true`, expected struct OpenReportRequest"},
      {as<OpenReportRequest>(), R"(["a"])", "invalid type: sequence, expected struct OpenReportRequest"},
      {as<Empty>(), R"(1.5)", "invalid type: floating point `1.5`, expected struct Empty"},
      // Values of the wrong type, floats named in their shortest round-trip form.
      {as<OpenReportRequest>(), R"({"path":5.0})", "invalid type: floating point `5.0`, expected a string"},
      {as<OpenReportRequest>(), R"({"path":1e20})", "invalid type: floating point `1e20`, expected a string"},
      {as<OpenReportRequest>(), R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {as<OpenReportRequest>(), R"({"path":{}})", "invalid type: map, expected a string"},
      {as<OpenReportRequest>(), R"({"path":["a"]})", "invalid type: sequence, expected a string"},
      {as<OpenReportRequest>(), R"({"path":false})", "invalid type: boolean `false`, expected a string"},
      {as<ShowViewersRequest>(), R"({"placements":[],"viewportHeight":"800"})",
       "invalid type: string \"800\", expected f64"},
      {as<ShowViewersRequest>(), R"({"placements":{},"viewportHeight":1})",
       "invalid type: map, expected a sequence"},
      {as<ShowViewersRequest>(), R"({"placements":[1],"viewportHeight":1})",
       "invalid type: integer `1`, expected struct ViewerPlacement"},
      {as<ShowViewersRequest>(),
       std::string(R"({"placements":[{"height":1,"left":2,"top":3,"viewerId":")") + kViewer +
           R"("}],"viewportHeight":1})",
       "missing field `width`"},
      {as<RecordUiErrorRequest>(), R"({"frames":[{"function":"f","line":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {as<RecordUiErrorRequest>(), R"({"frames":[{"function":"f","line":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {as<RecordUiErrorRequest>(), R"({"frames":[{"function":"f","line":"3"}]})",
       "invalid type: string \"3\", expected u64"},
      {as<RecordUiErrorRequest>(), R"({"frames":[{"function":"f"},{"line":3}]})", "missing field `function`"},
      {as<RecordUiErrorRequest>(), R"({"frames":null})", "invalid type: null, expected a sequence"},
      {as<OpenReportRequest>(), R"({"path":"tab\there \"q\""})", "<decoded>"},
      {as<DismissMessageRequest>(), R"({"id":7})", "invalid type: integer `7`, expected a string"},
      // Enumerations.
      {as<MoveFocusRequest>(), R"({"target":"Viewer"})",
       "unknown variant `Viewer`, expected `main` or `viewer`"},
      {as<MoveFocusRequest>(), R"({"target":5})", "invalid type: integer `5`, expected string or map"},
      {as<MoveFocusRequest>(), R"({"target":null})", "invalid type: null, expected string or map"},
      {as<MoveFocusRequest>(), R"({"target":["main"]})", "invalid type: sequence, expected string or map"},
      {as<MoveFocusRequest>(), R"({})", "missing field `target`"},
      {as<SetSettingsRequest>(), R"({"theme":"Dark"})",
       "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {as<SetSettingsRequest>(), R"({"language":"de"})", "unknown variant `de`, expected `nl` or `en`"},
      {as<SetSettingsRequest>(), R"({"language":true})",
       "invalid type: boolean `true`, expected string or map"},
      {as<AnswerConsentRequest>(),
       std::string(R"({"consentId":")") + kJob + R"(","decision":"maybe","jobId":")" + kJob + R"("})",
       "unknown variant `maybe`, expected one of `once`, `always`, `cancel`"},
      // Ids failing their patterns.
      {as<CancelJobRequest>(), R"({"jobId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", kUuidPattern},
      {as<CancelJobRequest>(), R"({"jobId":"0f8fad5bd9cb469fa16570867728950e"})", kUuidPattern},
      {as<CancelJobRequest>(), R"({"jobId":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", kUuidPattern},
      {as<CancelJobRequest>(), R"({"jobId":5})", "invalid type: integer `5`, expected a string"},
      {as<MoveFocusRequest>(), R"({"target":"viewer","viewerId":"x"})", kUuidPattern},
      {as<DiscardCrashReportRequest>(), R"({"id":"0123456789abcdef0123456789abcde"})", kCrashIdPattern},
      {as<PreviewCrashReportRequest>(), R"({"id":"0123456789abcdef0123456789abcdef0"})", kCrashIdPattern},
      {as<SendCrashReportRequest>(), R"({"id":"0123456789ABCDEF0123456789ABCDEF"})", kCrashIdPattern},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.request), c.text) << c.request;
}

// The order in which the request writes its keys has no effect. With a bad jobId written first and
// a bad decision second, the error is about decision, because "decision" sorts before "jobId".
TEST(DecodeRequest, KeysAreVisitedInByteOrderAndTheFirstFailureWins) {
  // The JSON quotes are part of this string, so it is spliced in as a whole value, whereas kJob
  // needs quotes around it.
  const std::string bad_uuid = "\"NOT-A-UUID\"";
  // In the ViewerPlacement case height, left and viewerId are all absent, and only height, the
  // first declared, is reported.
  const std::vector<FailureCase> cases{
      // An unknown key that sorts first wins over a bad value after it.
      {as<AnswerConsentRequest>(), R"({"jobId":)" + bad_uuid + R"(,"aaa":1})",
       "unknown field `aaa`, expected one of `consentId`, `decision`, `jobId`"},
      // Upper case sorts before lower case.
      {as<AnswerConsentRequest>(), R"({"consentId":)" + bad_uuid + R"(,"Decision":"once"})",
       "unknown field `Decision`, expected one of `consentId`, `decision`, `jobId`"},
      // A bad value that sorts before an unknown key wins.
      {as<AnswerConsentRequest>(), R"({"zzz":1,"consentId":)" + bad_uuid + "}", kUuidPattern},
      // A bad value wins over a missing key, and an earlier bad value over a later one.
      {as<AnswerConsentRequest>(), R"({"jobId":)" + bad_uuid + "}", kUuidPattern},
      {as<AnswerConsentRequest>(), R"({"jobId":)" + bad_uuid + R"(,"decision":"maybe"})",
       "unknown variant `maybe`, expected one of `once`, `always`, `cancel`"},
      // Missing keys are reported in declaration order once every present key was read.
      {as<AnswerConsentRequest>(), R"({"jobId":")" + std::string(kJob) + R"("})",
       "missing field `consentId`"},
      {as<AnswerConsentRequest>(),
       R"({"jobId":")" + std::string(kJob) + R"(","consentId":")" + kJob + R"("})",
       "missing field `decision`"},
      {as<ViewerPlacement>(), R"({"width":1,"top":1})", "missing field `height`"},
      // A repeated key counts once; its last value is the one decoded.
      {as<OpenReportRequest>(), R"({"path":1,"path":"ok"})", "<decoded>"},
      {as<OpenReportRequest>(), R"({"path":"ok","path":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.request), c.text) << c.request;
}

TEST(DecodeRequest, DecodesCompleteRecords) {
  // In the JSON text \\r is an escaped backslash followed by the letter r, not a carriage return,
  // so the decoded path has single backslashes.
  EXPECT_EQ(decoded<OpenReportRequest>(R"({"path":"C:\\r\\x.xbri"})").path, "C:\\r\\x.xbri");

  // The keys are written out of order, and the two ids differ, so a decoder that confused
  // consentId with jobId would fail the comparisons.
  const auto consent = decoded<AnswerConsentRequest>(
      std::string(R"({"jobId":")") + kJob + R"(","decision":"always","consentId":")" + kViewer + R"("})");
  EXPECT_EQ(consent.consent_id.str(), kViewer);
  EXPECT_EQ(consent.decision, AnswerConsentRequestDecision::Always);
  EXPECT_EQ(consent.job_id.str(), kJob);

  // A viewer target without a viewerId decodes: the record does not tie one field to the other, so
  // code that acts on it must handle the missing id.
  const auto focus = decoded<MoveFocusRequest>(R"({"target":"viewer"})");
  EXPECT_EQ(focus.target, MoveFocusRequestTarget::Viewer);
  EXPECT_FALSE(focus.viewer_id.has_value());
  // A null viewerId means the same as leaving the key out.
  EXPECT_FALSE(decoded<MoveFocusRequest>(R"({"target":"main","viewerId":null})").viewer_id.has_value());
  EXPECT_EQ(
      decoded<MoveFocusRequest>(std::string(R"({"target":"main","viewerId":")") + kViewer + "\"}").viewer_id,
      parse_uuid_id(kViewer).value());

  EXPECT_EQ(decoded<SetSettingsRequest>(R"({"language":null,"theme":"dark"})"),
            (SetSettingsRequest{std::nullopt, Theme::Dark}));
  // Both settings are optional, so an empty object is a valid request that sets neither.
  EXPECT_EQ(decoded<SetSettingsRequest>(R"({})"), (SetSettingsRequest{}));
  EXPECT_EQ(decoded<SetSettingsRequest>(R"({"language":"en"})"),
            (SetSettingsRequest{Language::En, std::nullopt}));

  // A floating-point field takes integers as well as decimals and exponents, and the decoder sets
  // no lower limit, so -3 passes.
  for (const char* height : {"800", "800.0", "799.5", "-3", "1e3"}) {
    const auto show =
        decoded<ShowViewersRequest>(std::string(R"({"placements":[],"viewportHeight":)") + height + "}");
    EXPECT_EQ(show.viewport_height, std::stod(height)) << height;
    EXPECT_TRUE(show.placements.empty());
  }
  // The width is 2^64 - 1, which a double can't hold; it rounds to 2^64. The expected literal
  // rounds the same way, so the exact comparison holds.
  const auto show = decoded<ShowViewersRequest>(
      std::string(R"({"viewportHeight":600,"placements":[{"height":10.5,"left":-2,"top":0,"viewerId":")") +
      kViewer + R"(","width":18446744073709551615}]})");
  // The size is asserted first because the next check reads the first element.
  ASSERT_EQ(show.placements.size(), 1u);
  EXPECT_EQ(show.placements[0],
            (ViewerPlacement{10.5, -2.0, 0.0, parse_uuid_id(kViewer).value(), 18446744073709551615.0}));

  // Line numbers stay integers, so 2^64 - 1 must arrive exactly. A missing line and a null line
  // both give nullopt, and an empty function name is accepted.
  const auto frames = decoded<RecordUiErrorRequest>(
      R"({"frames":[{"function":"a/b.js"},{"function":"g","line":12},{"function":"","line":null},)"
      R"({"function":"h","line":18446744073709551615}]})");
  EXPECT_EQ(frames.frames,
            (std::vector<UiFrame>{
                {"a/b.js", std::nullopt}, {"g", 12}, {"", std::nullopt}, {"h", 18446744073709551615ull}}));

  EXPECT_EQ(decoded<DiscardCrashReportRequest>(std::string(R"({"id":")") + kReport + "\"}").id.str(),
            kReport);
  // The set id is decoded as plain text with no pattern, unlike the job, viewer and crash report
  // ids.
  EXPECT_EQ(decoded<DeleteTaxonomySetRequest>(R"({"setId":"Not A Set Id"})").set_id, "Not A Set Id");
  // An empty report path is a valid value here, distinct from a missing key, which is an error.
  EXPECT_EQ(
      decoded<ChooseReportRequest>(std::string(R"({"jobId":")") + kJob + R"(","reportPath":""})").report_path,
      "");
  EXPECT_EQ(decoded<RevokeAllowedHostRequest>(R"({"host":"www.example.com"})").host, "www.example.com");
  // No assertion is needed around this call because decoded records a failure itself.
  decoded<Empty>("{}");
}

TEST(DecodeCommandRequest, KnowsAllThirtyFiveCommands) {
  const auto names = ui_command_names();
  EXPECT_EQ(names.size(), 35u);
  // Duplicates collapse in the set, so a size equal to the list's means that the names are
  // distinct.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 35u);

  std::size_t empty_commands = 0;
  for (const auto name : names) {
    // Decoding {} is not enough to mark a command as empty: SetSettingsRequest also accepts it,
    // since both its fields are optional. The held type has to be checked too.
    auto r = decode_command_request(name, parsed("{}"));
    if (r && std::holds_alternative<Empty>(*r)) ++empty_commands;
    // Every command refuses a key it does not define.
    auto extra = decode_command_request(name, parsed(R"({"~":1})"));
    // The unknown key is reported even for commands with required fields, because missing keys are
    // looked for only after the present ones have been read.
    ASSERT_FALSE(extra) << name;
    EXPECT_TRUE(extra.error().text.starts_with("unknown field `~`")) << name;
  }
  // Of the 35 commands, 16 take the Empty record. A new command changes the total above, and this
  // count as well if it takes no fields.
  EXPECT_EQ(empty_commands, 16u);

  auto open = decode_command_request("open_report", parsed(R"({"path":"/tmp/a.xbri"})"));
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenReportRequest>(*open).path, "/tmp/a.xbri");
  // An unknown key is refused by its name alone; giving it a null value does not excuse it.
  EXPECT_EQ(decode_command_request("list_recent", parsed(R"({"x":null})")).error().text,
            "unknown field `x`, there are no fields");
  // Command names must match in full, and a near miss is reported as an unknown command before any
  // field is considered.
  EXPECT_EQ(decode_command_request("open_reports", parsed("{}")).error().text,
            "unknown command `open_reports`");
}

TEST(RejectionTexts, WrapTheDecodingError) {
  // The decoding error is appended unchanged after a prefix that names the command.
  EXPECT_EQ(invalid_args_text("open_report", "missing field `path`"),
            "invalid args `request` for command `open_report`: missing field `path`");
  // A request that is absent altogether uses the same prefix but its own ending, so the command
  // name appears twice in the text.
  EXPECT_EQ(
      missing_request_text("cancel_job"),
      "invalid args `request` for command `cancel_job`: command cancel_job missing required key request");
}

TEST(ParseMenuCommand, AcceptsOnlyTheExactSpellings) {
  const std::vector<std::pair<const char*, MenuCommand>> good{
      {"openReport", MenuCommand::OpenReport}, {"closeReport", MenuCommand::CloseReport},
      {"nextReport", MenuCommand::NextReport}, {"previousReport", MenuCommand::PreviousReport},
      {"showReport", MenuCommand::ShowReport}, {"focusReport", MenuCommand::FocusReport},
      {"settings", MenuCommand::Settings},
  };
  for (const auto& [text, command] : good) {
    auto r = parse_menu_command(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, command);
    // The parsed command must also convert back to the same text, so both directions are covered
    // by one table.
    EXPECT_EQ(to_string(command), text);
  }
  // Wrong case, an added suffix, a bare prefix, surrounding spaces and the empty text are all
  // refused, so callers must pass the spelling untrimmed and unaltered.
  for (const char* text : {"showreport", "showReport:1", "", "show", " settings", "settings "}) {
    auto r = parse_menu_command(text);
    ASSERT_FALSE(r) << text;
    // The text does not name the refused value or list the choices, unlike the "unknown variant"
    // error of decode_request.
    EXPECT_EQ(r.error().text, "invalid value");
  }
}

TEST(ParseIds, LowerCaseHyphenatedUuidsAndThirtyTwoHexDigits) {
  EXPECT_TRUE(parse_uuid_id(kJob));
  // The parser gives the same text as a request with a bad id, so the two ways of checking an id
  // agree.
  EXPECT_EQ(parse_uuid_id("0F8FAD5B-D9CB-469F-A165-70867728950E").error().text, kUuidPattern);
  // Some regular expression engines let $ match before a final newline; here a trailing newline
  // must make the id fail.
  EXPECT_EQ(parse_uuid_id("0f8fad5b-d9cb-469f-a165-70867728950e\n").error().text, kUuidPattern);
  EXPECT_TRUE(parse_crash_report_id(kReport));
  // With 31 digits the id is one short of the required 32.
  EXPECT_EQ(parse_crash_report_id("0123456789abcdef0123456789abcde").error().text, kCrashIdPattern);
}

}  // namespace
}  // namespace qen::contracts
