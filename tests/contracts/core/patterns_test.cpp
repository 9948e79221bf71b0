/*
 * Checks which texts each pattern-bound string type accepts, and the exact failure text when it
 * refuses one. The main part is a table: a row names a type, check_by_name runs that type's check,
 * and pattern_of supplies the pattern that the failure must quote. A new type therefore needs a
 * branch in both functions as well as rows. Further tests cover reading from JSON, the named parse
 * functions, the search rules the patterns rely on, and the compiled pattern, which a type builds
 * on first use and then shares between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contracts/core/patterns.h"
#include "contracts/json/reader.h"

namespace qen::contracts {
namespace {

// The type is given by name because each checked text is a C++ type of its own, and one table
// cannot hold types as values.
struct Case {
  const char* type;
  std::string text;
  bool passes;
};

// The check of each type by name, returning the failure text or "" on success.
std::string check_by_name(const std::string& type, const std::string& text) {
  // Generic, as each check returns a result of a different type; only the error text is kept.
  auto run = [&](auto r) { return r ? std::string() : r.error().text; };
  if (type == "AllowlistHost") return run(AllowlistHost::check(text));
  if (type == "MessageId") return run(MessageId::check(text));
  if (type == "MessageLinkUrl") return run(MessageLinkUrl::check(text));
  if (type == "SetId") return run(SetId::check(text));
  if (type == "Sha256Hex") return run(Sha256Hex::check(text));
  if (type == "SourceNoticeUrl") return run(SourceNoticeUrl::check(text));
  if (type == "TaxonomyZipUrl") return run(TaxonomyZipUrl::check(text));
  if (type == "VersionText") return run(VersionText::check(text));
  if (type == "ArelleVersion") return run(ArelleVersion::check(text));
  if (type == "EventMessage") return run(EventMessage::check(text));
  if (type == "FrameFunction") return run(FrameFunction::check(text));
  if (type == "OsVersion") return run(OsVersion::check(text));
  if (type == "ReportPackageHash") return run(ReportPackageHash::check(text));
  if (type == "UuidString") return run(UuidString::check(text));
  if (type == "CrashReportId") return run(CrashReportId::check(text));
  // The empty text returned next would read as a success, so the failure has to be recorded here.
  ADD_FAILURE() << "unknown type " << type;
  return {};
}

// A name not listed falls through to the CrashReportId pattern. check_by_name knows the same names
// and is called first, so an unknown one has already failed the test by then.
std::string pattern_of(const std::string& type) {
  if (type == "AllowlistHost") return std::string(AllowlistHost::pattern);
  if (type == "MessageId") return std::string(MessageId::pattern);
  if (type == "MessageLinkUrl") return std::string(MessageLinkUrl::pattern);
  if (type == "SetId") return std::string(SetId::pattern);
  if (type == "Sha256Hex") return std::string(Sha256Hex::pattern);
  if (type == "SourceNoticeUrl") return std::string(SourceNoticeUrl::pattern);
  if (type == "TaxonomyZipUrl") return std::string(TaxonomyZipUrl::pattern);
  if (type == "VersionText") return std::string(VersionText::pattern);
  if (type == "ArelleVersion") return std::string(ArelleVersion::pattern);
  if (type == "EventMessage") return std::string(EventMessage::pattern);
  if (type == "FrameFunction") return std::string(FrameFunction::pattern);
  if (type == "OsVersion") return std::string(OsVersion::pattern);
  if (type == "ReportPackageHash") return std::string(ReportPackageHash::pattern);
  if (type == "UuidString") return std::string(UuidString::pattern);
  return std::string(CrashReportId::pattern);
}

// `n` counts units, not bytes: 2048 times the two-byte "\xc3\xa9" is 4096 bytes but 2048
// characters, which is how the table tells the two counts apart.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class Patterns : public ::testing::TestWithParam<Case> {};

TEST_P(Patterns, PassOrFailWithTheQuotedPattern) {
  const auto& c = GetParam();
  const std::string failure = check_by_name(c.type, c.text);
  if (c.passes) {
    EXPECT_EQ(failure, "") << c.type << " should accept [" << c.text << "]";
  } else {
    // The refusal must quote the type's own pattern, so a row also fails if the text was refused
    // for some other reason.
    EXPECT_EQ(failure, "doesn't match pattern \"" + pattern_of(c.type) + "\"")
        << c.type << " [" << c.text << "]";
  }
}

// 16 digits times 4 give the 64 that Sha256Hex wants; substr(1) and an added "0" make the
// neighbours of 63 and 65.
const std::string hex64 = repeat("0123456789abcdef", 4);

// Where a pattern counts, rows sit on both sides of the limit, such as a host label of 63 letters
// against 64, or a FrameFunction of 256 characters against 257. The last argument builds the test
// name from the type and the row's index, since gtest needs unique names and a type has several
// rows; a row added in the middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Patterns,
    ::testing::Values(
        // URL patterns: the two without "$" constrain only the part up to the first "/".
        Case{"TaxonomyZipUrl", "https://example.org/Some Path/X.zip?q=1", true},
        Case{"SourceNoticeUrl", "https://example.org/TERMS of use", true},
        Case{"TaxonomyZipUrl", "https://example.org:8443/a", true},
        Case{"TaxonomyZipUrl", "https://example.org", false},
        Case{"SourceNoticeUrl", "https://example.org", false},
        Case{"MessageLinkUrl", "https://example.org", true},
        Case{"MessageLinkUrl", "https://example.org/Any Thing", true},
        Case{"MessageLinkUrl", "https://example.org:443", true},
        Case{"MessageLinkUrl", "https://Example.org/", false},
        Case{"TaxonomyZipUrl", "https://Example.org/", false},
        Case{"SourceNoticeUrl", "https://Example.org/", false},
        Case{"MessageLinkUrl", "https://example.org:/", false},
        Case{"TaxonomyZipUrl", "https://example.org:/x", false},
        Case{"MessageLinkUrl", "http://example.org/", false},
        Case{"TaxonomyZipUrl", "http://example.org/", false},
        Case{"MessageLinkUrl", "https://example.org?x", false},
        Case{"MessageLinkUrl", "https://example.org\n", false},
        // AllowlistHost.
        Case{"AllowlistHost", "example.org", true}, Case{"AllowlistHost", "a.b.example.co", true},
        Case{"AllowlistHost", "xn--bcher-kva.xn--p1ai", true}, Case{"AllowlistHost", "localhost", false},
        Case{"AllowlistHost", "example.o", false}, Case{"AllowlistHost", "example.org.", false},
        Case{"AllowlistHost", "-a.org", false}, Case{"AllowlistHost", "a-.org", false},
        Case{"AllowlistHost", "192.168.0.1", false}, Case{"AllowlistHost", "Example.org", false},
        Case{"AllowlistHost", "example.org:443", false},
        Case{"AllowlistHost", repeat("a", 63) + ".org", true},
        Case{"AllowlistHost", repeat("a", 64) + ".org", false}, Case{"AllowlistHost", "example.org\n", false},
        // VersionText.
        Case{"VersionText", "0.0.0", true}, Case{"VersionText", "1.20.300", true},
        Case{"VersionText", "01.0.0", false}, Case{"VersionText", "1.2", false},
        Case{"VersionText", "1.2.3-beta", false}, Case{"VersionText", "v1.2.3", false},
        Case{"VersionText", "1.2.3 ", false},
        Case{"VersionText", "1.2.3\n", false},  // "$" does not match before a final line break
        // EventMessage and FrameFunction count characters, not bytes, and allow line breaks.
        Case{"EventMessage", "", true}, Case{"EventMessage", repeat("x", 2048), true},
        Case{"EventMessage", repeat("x", 2049), false}, Case{"EventMessage", repeat("\xc3\xa9", 2048), true},
        Case{"EventMessage", repeat("\xc3\xa9", 2049), false},
        Case{"EventMessage", "line one\nline two\n", true}, Case{"EventMessage", "a/b", false},
        Case{"EventMessage", "a\\b", false}, Case{"EventMessage", "\xff", false},  // not UTF-8: never matches
        Case{"FrameFunction", "", false}, Case{"FrameFunction", "main::run", true},
        Case{"FrameFunction", repeat("f", 256), true}, Case{"FrameFunction", repeat("f", 257), false},
        Case{"FrameFunction", "src/main.rs", false},
        // The other event texts.
        Case{"ArelleVersion", "2.30.1+dev-1", true}, Case{"ArelleVersion", "", false},
        Case{"ArelleVersion", repeat("1", 33), false}, Case{"ArelleVersion", "2.30 1", false},
        Case{"OsVersion", "10.0.22631 (Build 22631)", true}, Case{"OsVersion", "", false},
        Case{"OsVersion", "6.1_x", false},
        // Identifiers.
        Case{"UuidString", "123e4567-e89b-42d3-a456-426614174000", true},
        Case{"UuidString", "123E4567-E89B-42D3-A456-426614174000", false},
        Case{"UuidString", "123e4567e89b42d3a456426614174000", false},
        Case{"UuidString", "{123e4567-e89b-42d3-a456-426614174000}", false},
        Case{"CrashReportId", repeat("0f", 16), true}, Case{"CrashReportId", repeat("0", 31), false},
        Case{"CrashReportId", repeat("0", 33), false}, Case{"CrashReportId", repeat("A", 32), false},
        Case{"SetId", "ifrs-2024", true}, Case{"SetId", "2024", true}, Case{"SetId", "-ifrs", false},
        Case{"SetId", "Ifrs", false}, Case{"SetId", "", false}, Case{"Sha256Hex", hex64, true},
        Case{"Sha256Hex", hex64.substr(1), false}, Case{"Sha256Hex", hex64 + "0", false},
        Case{"Sha256Hex", repeat("A", 64), false}, Case{"ReportPackageHash", "AbCd0123+/==xyz9", true},
        Case{"ReportPackageHash", "AbCd0123+/==xyz", false},
        Case{"ReportPackageHash", "AbCd0123+/==xyz90", false},
        Case{"ReportPackageHash", "AbCd0123+/==xyz-", false}, Case{"MessageId", "msg.2024_01-a", true},
        Case{"MessageId", "", false}, Case{"MessageId", "a b", false}),
    [](const auto& info) { return std::string(info.param.type) + "_" + std::to_string(info.index); });

TEST(Patterns, Sha256FailureTextIsExact) {
  auto r = Sha256Hex::check("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "doesn't match pattern \"^[0-9a-f]{64}$\"");
  // 22 characters up to the opening quote, 14 of the pattern and the two quotes.
  EXPECT_EQ(r.error().text.size(), 38u);
  // The debug form escapes the quotes inside the text, while streaming the error gives the bare
  // text.
  EXPECT_EQ(r.error().debug(), "Error { text: \"doesn't match pattern \\\"^[0-9a-f]{64}$\\\"\" }");
  std::ostringstream os;
  os << r.error();
  EXPECT_EQ(os.str(), r.error().text);
}

TEST(Patterns, ValuesKeepTheirTextExactly) {
  // The spaces, the last one included, come back untrimmed and unencoded. The check lets them pass
  // because this pattern constrains nothing after the first "/" of the path.
  auto url = TaxonomyZipUrl::check(std::string("https://x.org/ A B "));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->str(), "https://x.org/ A B ");
}

TEST(Patterns, NamedParseFunctions) {
  // These functions must fail with the same text as the check of the type behind them.
  EXPECT_TRUE(parse_uuid_id("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_EQ(parse_uuid_id("x").error().text,
            "doesn't match pattern \"" + std::string(UuidString::pattern) + "\"");
  EXPECT_EQ(parse_crash_report_id("x").error().text, "doesn't match pattern \"^[0-9a-f]{32}$\"");
  EXPECT_TRUE(crash_report_id_from_str(repeat("a", 32)));
  EXPECT_EQ(check_set_id_pattern("Bad").error().text, "doesn't match pattern \"^[a-z0-9][a-z0-9-]*$\"");
  EXPECT_TRUE(parse_app_version("1.2.3"));
  EXPECT_FALSE(parse_app_version("1.2"));
  EXPECT_TRUE(parse_arelle_version("2.1"));
  EXPECT_TRUE(parse_os_version("Windows 11"));
  EXPECT_FALSE(parse_frame_function("a\\b"));
}

TEST(Patterns, ReadFromJsonAsStringsThenChecked) {
  auto ok = json::read_text<Sha256Hex>("\"" + hex64 + "\"");
  ASSERT_TRUE(ok);
  // The JSON type is judged before the pattern, so a number fails as not being a string and no
  // pattern is quoted.
  auto not_string = json::read_text<Sha256Hex>("5");
  EXPECT_EQ(not_string.error().text, "invalid type: integer `5`, expected a string");
  // The bad string starts the third line, and with its quotes it is five characters long, so
  // column 5 is its closing quote.
  auto bad = json::read_text<std::vector<Sha256Hex>>("[\n\"" + hex64 + "\",\n\"abc\"]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "doesn't match pattern \"^[0-9a-f]{64}$\" at line 3 column 5");
}

// A tag used by no other test here, so that its pattern is still uncompiled when the test below
// starts. A LazyText check run any earlier would break the first expectation.
struct LazyTag {
  static constexpr std::string_view pattern = "^[0-9A-Za-z. ()-]{1,64}$";
};
using LazyText = CheckedText<LazyTag>;

// Each type compiles its pattern on first use, once, whichever thread gets there first.
TEST(PatternCells, CompiledLazilyOnceAcrossThreads) {
  EXPECT_FALSE(LazyText::pattern_compiled());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    // The lambda refers to locals of the test, so the threads must be joined before it returns.
    // Each one spins until `go` is set after the loop, so that all 16 reach the uncompiled pattern
    // at nearly the same time.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The texts run from "10.0 (0)" to "10.0 (199)", 8 to 10 characters, so each should pass and
      // the total is 3200.
      for (int k = 0; k < 200; ++k)
        if (LazyText::check(std::string("10.0 (") + std::to_string(k) + ")")) ++passed;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 16 * 200);
  EXPECT_TRUE(LazyText::pattern_compiled());
}

TEST(Patterns, SearchDialect) {
  // A search from the start, not a whole-text match: only the anchors constrain.
  EXPECT_TRUE(pattern_search_uncached("^ab", "abc"));
  EXPECT_FALSE(pattern_search_uncached("^ab", "cab"));
  EXPECT_FALSE(pattern_search_uncached("^ab$", "ab\n"));
  // Four bytes but two characters, and {2} counts characters. The next line shows that a negated
  // class takes a line break as well.
  EXPECT_TRUE(pattern_search_uncached("^[^/]{2}$", "\xc3\xa9\xc3\xa9"));
  EXPECT_TRUE(pattern_search_uncached("^[^/]$", "\n"));
}

}  // namespace
}  // namespace qen::contracts
