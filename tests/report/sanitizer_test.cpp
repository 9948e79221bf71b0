// The sanitiser's rules on function texts (a table of exact outputs and a property over random texts),
// and the event it builds: versions, the frame count and the size limit.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "contracts/core/checked_text.h"
#include "report/frame_names.h"
#include "report/sanitizer.h"
#include "tests/report/report_test_env.h"

namespace qen::report {
namespace {

// Pins down what the sanitiser lets out, from a single function text up to the whole event. The
// table gives exact outputs for the text rules, and a random test holds the same rules against
// many mixed inputs through expect_safe. The event tests take a valid sample input, change the
// part under test and look at the resulting fields, the compact JSON or the error. A bad function
// text or a bad optional detail is replaced or dropped, whereas a bad app version or an event that
// stays too large gives an error.
struct TextCase {
  std::string input;
  std::string output;
  // Lets GoogleTest show the input text as the parameter when a row fails.
  friend std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.input; }
};

class FunctionText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FunctionText, BecomesExactly) {
  EXPECT_EQ(sanitize_function_text(GetParam().input), GetParam().output);
}

// A text that breaks a rule is replaced as a whole; no part of it survives. Length is judged after
// trimming, so 256 letters with two spaces at each end pass although the input has 260 characters.
// A dot counts as an extension when one to five letters or digits follow and then no further
// letter, digit or underscore: v1.2 is redacted, while a.abcdef has six letters and a.b_c goes on
// with an underscore, so both pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, FunctionText,
    ::testing::Values(
        // Trimming and the empty text.
        TextCase{"", "<anonymous>"}, TextCase{" \t\n ", "<anonymous>"}, TextCase{"  main  ", "main"},
        TextCase{"\xc2\xa0main\xe3\x80\x80", "main"},  // no-break space and ideographic space are white space
        // Characters.
        TextCase{"app::io::write", "app::io::write"}, TextCase{"C:\\Users\\anna\\report.xbri", "<redacted>"},
        TextCase{"/home/anna/report", "<redacted>"}, TextCase{"caf\xc3\xa9", "<redacted>"},
        TextCase{"bad\xff", "<redacted>"}, TextCase{"a=b", "<redacted>"}, TextCase{"it's", "<redacted>"},
        TextCase{"say\"hi\"", "<redacted>"}, TextCase{"tab\tinside", "<redacted>"},
        TextCase{"_:{}$#&*,()[]-", "_:{}$#&*,()[]-"},
        // Length, in characters.
        TextCase{std::string(256, 'a'), std::string(256, 'a')}, TextCase{std::string(257, 'a'), "<redacted>"},
        TextCase{"  " + std::string(256, 'a') + "  ", std::string(256, 'a')},
        // Angle brackets and spaces.
        TextCase{"<Item as Shape>::area", "<Item as Shape>::area"}, TextCase{"foo bar", "<redacted>"},
        TextCase{"a<b", "<redacted>"}, TextCase{"a>b", "<redacted>"}, TextCase{"a<b c>", "a<b c>"},
        TextCase{"std::vector<int, std::allocator<int> >::push_back",
                 "std::vector<int, std::allocator<int> >::push_back"},
        TextCase{"a<b> c", "<redacted>"},
        // Dots that look like file extensions.
        TextCase{"main.src:12", "<redacted>"}, TextCase{"x.hash.1234", "<redacted>"},
        TextCase{"a.b_c", "a.b_c"}, TextCase{"a.abcdef", "a.abcdef"}, TextCase{"v1.2", "<redacted>"},
        TextCase{"end.", "end."}, TextCase{"{{inner}}", "{{inner}}"},
        TextCase{"{{table.shim}}", "<redacted>"}, TextCase{"report.xbri", "<redacted>"},
        TextCase{"a..b", "<redacted>"}));

TEST(SanitizeFrame, KeepsTheLineWhetherOrNotTheTextIsRedacted) {
  auto kept = sanitize_frame(InputFrame{"app::run", 12});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->function.str(), "app::run");
  EXPECT_EQ(kept->line, 12u);
  // The slashes cost the frame its text only. The frame itself stays in the stack, and its line
  // number is kept because it reveals no path.
  auto redacted = sanitize_frame(InputFrame{"/src/main.cpp", 12});
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->function.str(), "<redacted>");
  EXPECT_EQ(redacted->line, 12u);
  // A missing line stays missing and does not become 0.
  auto no_line = sanitize_frame(InputFrame{"app::run", std::nullopt});
  ASSERT_TRUE(no_line);
  EXPECT_EQ(no_line->line, std::nullopt);
}

// What no sanitised function text may hold, stated independently of the rules' code: a path
// separator, a space outside angle brackets, unbalanced angle brackets, a file-extension shape, or
// anything outside the allowed characters.
void expect_safe(const std::string& out, const std::string& input) {
  // The output is often just a placeholder, so a failure needs the input beside it to be
  // understood.
  SCOPED_TRACE("input: " + input);
  EXPECT_FALSE(out.empty());
  // Bytes and characters are the same here, since the pattern of allowed characters below admits
  // ASCII only.
  EXPECT_LE(out.size(), 256u);
  EXPECT_EQ(out.find('/'), std::string::npos) << out;
  EXPECT_EQ(out.find('\\'), std::string::npos) << out;
  // The look-ahead stops the pattern from matching the first five characters of a longer run:
  // .json is found, .abcdef is not.
  EXPECT_FALSE(contracts::pattern_search_uncached("\\.[A-Za-z0-9]{1,5}(?![A-Za-z0-9_])", out)) << out;
  EXPECT_TRUE(contracts::pattern_search_uncached("^[A-Za-z0-9_:<>{}$#.&*,()\\[\\] -]+$", out)) << out;
  int depth = 0;
  for (char c : out) {
    if (c == '<') ++depth;
    if (c == '>') --depth;
    // Checked at each character, because the final sum alone would accept a text such as >a<,
    // which goes to -1 and back to 0.
    EXPECT_GE(depth, 0) << out;
    if (c == ' ') {
      EXPECT_GT(depth, 0) << out;
    }
  }
  EXPECT_EQ(depth, 0) << out;
}

// Joins 0 to 40 pieces. Besides single characters the list has whole extensions, path parts, white
// space of several bytes and an invalid UTF-8 byte, so that texts which nearly pass or just fail a
// rule come up far more often than with random bytes.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces{"a",
                                               "Z",
                                               "0",
                                               "9",
                                               "_",
                                               ":",
                                               "::",
                                               "<",
                                               ">",
                                               "{",
                                               "}",
                                               "$",
                                               "#",
                                               ".",
                                               "&",
                                               "*",
                                               ",",
                                               "(",
                                               ")",
                                               "[",
                                               "]",
                                               " ",
                                               "-",
                                               "/",
                                               "\\",
                                               "\t",
                                               "=",
                                               "'",
                                               "\"",
                                               "\xc3\xa9",
                                               "\xe2\x80\x83",
                                               "\xff",
                                               ".rs",
                                               ".cpp",
                                               ".json",
                                               "src",
                                               "main",
                                               "qen",
                                               "std::string",
                                               "C:",
                                               "~",
                                               "@",
                                               "\n",
                                               ".abcdef",
                                               "._x"};
  // Both bounds are inclusive, hence the size less one for the index below.
  std::uniform_int_distribution<std::size_t> count(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  // The length is drawn once, as the start value, and counted down; drawn in the condition it
  // would change at each step.
  for (std::size_t i = count(rng); i > 0; --i) text += pieces[pick(rng)];
  return text;
}

TEST(SanitizeFrame, NoOutputForRandomTextsHoldsAPathASpaceOutsideBracketsOrAnExtension) {
  // The engine's numbers are fixed by the seed, but the distributions may map them differently in
  // another standard library, so a failing text is repeatable only with the same one.
  std::mt19937 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng);
    expect_safe(sanitize_function_text(text), text);
    // The same holds after a frame name of the stack capture was reduced to its qualified name.
    expect_safe(sanitize_function_text(qualified_function_name(text)), text);
    // EXPECT failures do not end the loop, so without this one broken rule could fill the log with
    // thousands of texts.
    if (::testing::Test::HasFailure()) break;
  }
}

// ---- The event --------------------------------------------------------------------------------------------

CrashInput input_with(std::vector<InputFrame> frames = {}) {
  return testing::sample_input(std::move(frames));
}

// The size limit applies to this compact form, so the size tests below measure it too.
std::string compact(const contracts::DesktopEvent& e) { return *event_compact_text(e); }

TEST(SanitizeEvent, BuildsTheEventWithoutAMessage) {
  // One frame for each result a function text can have: kept, anonymous and redacted.
  CrashInput in = input_with({{"qen::app::run", 7}, {"  ", std::nullopt}, {"/tmp/x", 3}});
  in.arelle_version = "2.30.1";
  auto e = sanitize_event(in);
  ASSERT_TRUE(e);
  // Keys stand in alphabetical order at each level, and an absent value has no key at all: there
  // is no message, and the second frame has no line.
  EXPECT_EQ(
      compact(*e),
      "{\"appVersion\":\"0.1.12\",\"arelleVersion\":\"2.30.1\",\"errorCode\":\"INTERNAL_ERROR\","
      "\"kind\":\"crashReport\",\"os\":{\"arch\":\"x86_64\",\"family\":\"linux\",\"version\":\"6.1.0\"},"
      "\"schemaVersion\":1,\"source\":\"shell\",\"stack\":[{\"function\":\"qen::app::run\",\"line\":7},"
      "{\"function\":\"<anonymous>\"},{\"function\":\"<redacted>\",\"line\":3}]}");
}

// The three versions fail in different ways: a bad Arelle version is left out, a bad system
// version becomes "unknown", and a bad app version refuses the whole event.
TEST(SanitizeEvent, ChecksTheVersions) {
  struct Case {
    std::string app;
    std::optional<std::string> arelle;
    std::string os;
    bool ok;
    std::optional<std::string> arelle_out;
    std::string os_out;
  };
  // The Arelle version may have 32 characters but not 33. The last three rows fail for a leading
  // zero, in 03 and 01, and for a missing third number; their expected outputs are not compared.
  const std::vector<Case> cases{
      {"0.1.12", std::nullopt, "10.0.22631", true, std::nullopt, "10.0.22631"},
      {"0.1.12", "2.30.1", "6.1.0", true, "2.30.1", "6.1.0"},
      {"0.1.12", std::string(33, '1'), "6.1.0", true, std::nullopt, "6.1.0"},
      {"0.1.12", std::string(32, '1'), "6.1.0", true, std::string(32, '1'), "6.1.0"},
      {"0.1.12", "2.3/1", "6.1/0", true, std::nullopt, "unknown"},
      {"0.1.12", std::nullopt, "", true, std::nullopt, "unknown"},
      {"1.2.03", std::nullopt, "6.1.0", false, std::nullopt, ""},
      {"0.01.2", std::nullopt, "6.1.0", false, std::nullopt, ""},
      {"1.2", std::nullopt, "6.1.0", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " " + c.arelle.value_or("-") + " " + c.os);
    CrashInput in = input_with();
    in.app_version = c.app;
    in.arelle_version = c.arelle;
    in.os.version = c.os;
    auto e = sanitize_event(in);
    // Must be an ASSERT: the code below reads the error or the value depending on c.ok, and each
    // exists only if this holds.
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(to_string(e.error()), "the app version is not x.y.z");
      continue;
    }
    EXPECT_EQ(e->arelle_version ? std::optional<std::string>(e->arelle_version->str()) : std::nullopt,
              c.arelle_out);
    EXPECT_EQ(e->os.version.str(), c.os_out);
    EXPECT_EQ(e->message, std::nullopt);
  }
}

TEST(SanitizeEvent, LooksAtTheFirstSixtyFourFramesOnly) {
  std::vector<InputFrame> frames;
  for (int i = 0; i < 70; ++i) frames.push_back({"f" + std::to_string(i), static_cast<std::uint32_t>(i)});
  auto e = sanitize_event(input_with(frames));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->stack.size(), 64u);
  // The names carry their index, so f0 to f63 shows that the six frames cut off are the last ones.
  EXPECT_EQ(e->stack.front().function.str(), "f0");
  EXPECT_EQ(e->stack.back().function.str(), "f63");
}

// Frames whose compact event has exactly `bytes` bytes (each extra character of a name is one byte).
std::vector<InputFrame> frames_for_size(std::size_t bytes) {
  // These 64 frames take 64 × 215 bytes and 63 commas, 13823 in all, and the rest of the event
  // 177, so the start is 14000 bytes. It has to lie below the limit, or sanitize_event would
  // already have dropped frames and the measured size would belong to a shorter stack.
  std::vector<InputFrame> frames(64, InputFrame{std::string(200, 'f'), std::nullopt});
  std::size_t size = compact(*sanitize_event(input_with(frames))).size();
  for (auto& f : frames) {
    // A name stops at 256 characters, because a longer one would be redacted and the event would
    // shrink. The 64 names can take 64 × 56 = 3584 more bytes, enough for the sizes asked for
    // below.
    while (size < bytes && f.function.size() < 256) {
      f.function.push_back('f');
      ++size;
    }
  }
  return frames;
}

TEST(SanitizeEvent, GivesUpOuterFramesUntilTheEventFits) {
  // The limit is inclusive: an event of exactly 16384 bytes keeps all its frames.
  auto exact = sanitize_event(input_with(frames_for_size(16384)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stack.size(), 64u);
  EXPECT_EQ(compact(*exact).size(), 16384u);

  // One byte too many costs a whole frame. The filling reaches only the 43rd name, so the last one
  // still has 200 characters; with its comma it frees 216 bytes and leaves 16169.
  const auto over = frames_for_size(16385);
  auto cut = sanitize_event(input_with(over));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->stack.size(), 63u);
  EXPECT_EQ(cut->stack.front().function.str(), over.front().function);
  EXPECT_LE(compact(*cut).size(), 16384u);
}

TEST(SanitizeEvent, AnEventTooLargeWithoutFramesCannotBeBuilt) {
  CrashInput in = input_with({{"f", 1}});
  // The 1 in front avoids a leading zero, so the version itself is valid. With over 16400
  // characters it exceeds the limit alone, and dropping the only frame does not help.
  in.app_version = "1.2." + std::string(1, '1') + std::string(16400, '0');
  auto e = sanitize_event(in);
  ASSERT_FALSE(e);
  EXPECT_EQ(to_string(e.error()), "the sanitised event could not be built");
}

}  // namespace
}  // namespace qen::report
