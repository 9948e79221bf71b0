// Entry names: which are safe relative paths, which count as the same, and which kinds may be kept.

#include <gtest/gtest.h>

#include <string>

#include "archive/entry_name.h"

namespace qen::archive {
namespace {

// The label becomes the suffix of the test's name, so it must be unique and use letters, digits
// and underscores alone. The name is a std::string because one case has a zero byte in the middle,
// where a C string would end.
struct NameCase {
  const char* label;
  std::string name;
  bool safe;
};

// GoogleTest finds this through the argument's namespace and prints the label in its own
// description of the parameter, instead of a dump of the object.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameTest, Checks) {
  const auto& c = GetParam();
  // An empty result means the name is accepted. Every refusal in the table gives the same problem,
  // so the label is what tells which rule a failing case was about.
  const auto result = check_entry_name(c.name);
  if (c.safe)
    EXPECT_EQ(result, std::nullopt) << c.name;
  else
    EXPECT_EQ(result, ArchiveProblem::UnsafeName) << c.name;
}

// Exactly as long as a component may be; one more 'b' makes the refused case of 256.
const std::string k255(255, 'b');

// Builds a name at both limits at once. Eight components of 127 characters and seven slashes make
// 1,023 characters, and the final "a" makes 1,024. That "a" also brings the last component from
// 254 to 255 bytes. A check that counted bytes for the whole name, or characters for a component,
// would measure something else.
std::string multibyte_name() {
  std::string component;
  for (int i = 0; i < 127; ++i) component += "\u00e9";  // 254 bytes
  std::string name = component;
  for (int i = 0; i < 7; ++i) name += "/" + component;
  return name + "a";
}

// The long ASCII names add up to 4 + 255 + 255 + 255 + 251 letters and four slashes, 1,024 in all;
// the refused one has a fifth 'c' and no component over 255, so the total alone decides. Device
// names count without regard to case, in any component, up to the first dot and without trailing
// spaces: "Aux.tar.gz" and "prn .txt" are refused, "conference.txt" and "com10.txt" are not. Some
// literals are split before the "b" because a hexadecimal escape would take that letter as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    ::testing::Values(
        NameCase{"plain", "reports/report.html", true}, NameCase{"directory", "reports/", true},
        NameCase{"leading_dot", ".hidden/.config", true},
        NameCase{"stem_beginning_with_a_device", "conference.txt", true},
        NameCase{"device_name_inside_a_stem", "my-con.txt", true},
        NameCase{"com10_is_no_device", "com10.txt", true},
        NameCase{"non_ascii", "jaarrekening-\u00e9\u00e8/\u5831\u544a.html", true},
        NameCase{"1024_characters",
                 std::string(4, 'c') + "/" + std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                     std::string(255, 'f') + "/" + std::string(251, 'g'),
                 true},
        NameCase{"1025_characters",
                 std::string(5, 'c') + "/" + std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                     std::string(255, 'f') + "/" + std::string(251, 'g'),
                 false},
        // 1024 characters in 2039 bytes: the limit counts characters.
        NameCase{"1024_multibyte_characters", multibyte_name(), true},
        NameCase{"component_of_255_bytes", k255, true}, NameCase{"component_of_256_bytes", k255 + "b", false},
        NameCase{"empty", "", false}, NameCase{"root", "/", false},
        NameCase{"absolute", "/etc/passwd", false}, NameCase{"two_slashes", "a//b", false},
        NameCase{"two_trailing_slashes", "a//", false}, NameCase{"dot", "./a", false},
        NameCase{"dot_dot", "a/../b", false}, NameCase{"only_dot_dot", "..", false},
        NameCase{"trailing_dot", "a/b.", false}, NameCase{"trailing_space", "a /b", false},
        NameCase{"backslash", "a\\b", false}, NameCase{"colon", "c:x", false},
        NameCase{"less_than", "a<b", false}, NameCase{"greater_than", "a>b", false},
        NameCase{"double_quote", "a\"b", false}, NameCase{"pipe", "a|b", false},
        NameCase{"question_mark", "a?b", false}, NameCase{"star", "a*b", false},
        NameCase{"nul", std::string("a\0b", 3), false}, NameCase{"tab", "a\tb", false},
        NameCase{"delete",
                 "a\x7f"
                 "b",
                 false},
        NameCase{"c1_control", "a\u0085b", false}, NameCase{"zero_width_space", "a\u200bb", false},
        NameCase{"right_to_left_mark", "a\u200fb", false},
        NameCase{"left_to_right_embedding", "a\u202ab", false},
        NameCase{"right_to_left_override", "report\u202elmth.exe", false},
        NameCase{"isolate", "a\u2066b", false}, NameCase{"pop_isolate", "a\u2069b", false},
        NameCase{"division_slash", "a\u2215b", false}, NameCase{"set_minus", "a\u2216b", false},
        NameCase{"big_solidus", "a\u29f8b", false}, NameCase{"big_reverse_solidus", "a\u29f9b", false},
        NameCase{"fullwidth_solidus", "a\uff0fb", false},
        NameCase{"fullwidth_reverse_solidus", "a\uff3cb", false},
        NameCase{"byte_order_mark", "\ufeffa", false},
        NameCase{"invalid_utf8",
                 "a\xff"
                 "b",
                 false},
        NameCase{"device_con", "con", false}, NameCase{"device_upper_with_extension", "sub/NUL.txt", false},
        NameCase{"device_mixed_case", "Aux.tar.gz", false}, NameCase{"device_conin", "CONIN$", false},
        NameCase{"device_clock", "clock$.x", false}, NameCase{"device_com0", "com0", false},
        NameCase{"device_lpt9", "LPT9.log", false}, NameCase{"device_superscript", "com\u00b9", false},
        NameCase{"device_superscript_three", "lpt\u00b3.txt", false},
        NameCase{"device_stem_with_trailing_space", "prn .txt", false},
        NameCase{"device_stem_with_trailing_no_break_space", "prn\u00a0.txt", false},
        NameCase{"device_as_directory", "nul/report.html", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ComparisonName, FoldsCaseAndNormalisation) {
  struct Case {
    std::string a, b;
  };
  // Pairs that must give one comparison name. The Angstrom pair needs lowercasing and
  // normalisation together: one side starts with a compatibility letter in upper case, the other
  // ends in a separate accent. The Greek pair needs lowercasing that looks at position, since a
  // capital sigma at the end of a word becomes a different letter from one inside it.
  const Case same[] = {
      {"Report.HTML", "report.html"},
      {"caf\u00e9", "cafe\u0301"},                               // precomposed against combining accent
      {"CAF\u00c9", "cafe\u0301"},                               // and in upper case
      {"dir/", "dir"},                                           // one trailing slash
      {"\u212bngstr\u00f6m", "\u00e5ngstro\u0308m"},             // the Angstrom sign is A with ring in NFC
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"STRASSE", "strasse"},
  };
  for (const auto& c : same) EXPECT_EQ(comparison_name(c.a), comparison_name(c.b)) << c.a << " / " << c.b;

  // Pairs that must stay apart. Of "dir//" one slash goes, which leaves "dir/", still unlike
  // "dir"; a path is also not equal to one below it.
  const Case different[] = {
      {"stra\u00dfe", "strasse"},  // lowercasing does not fold ß
      {"a/b", "a/b/c"},
      {"dir//", "dir"},
  };
  for (const auto& c : different)
    EXPECT_NE(comparison_name(c.a), comparison_name(c.b)) << c.a << " / " << c.b;
  // Full lowercasing: the dotted capital I becomes i with a combining dot.
  EXPECT_EQ(comparison_name("\u0130"), "i\u0307");
}

TEST(EntryKind, FromExternalAttributes) {
  // `host` is the system of the maker, and `attributes` the external attributes of a
  // central-directory record: a Unix mode in the upper 16 bits, DOS bits at the bottom.
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    std::optional<ArchiveProblem> expected;
  };
  using P = ArchiveProblem;
  // The modes are octal and unsigned, since shifting a value such as 0140755 into the top bit
  // would overflow a signed int. A symbolic link, 0120777, becomes 0xA1FF0000. The file type in
  // the mode decides: a regular file, a directory or no type at all passes, a link has its own
  // problem, and the other types share NotARegularFile. The link is repeated for makers 0 and 10
  // to show that a mode is heeded there too.
  const Case cases[] = {
      {3, 0, std::nullopt},                      // no attributes at all
      {3, 0100644u << 16, std::nullopt},         // regular file
      {3, 0040755u << 16 | 0x10, std::nullopt},  // directory
      {3, 0000644u << 16, std::nullopt},         // permissions without a type
      {3, 0x20, std::nullopt},                   // Unix maker, DOS bits only: no kind
      {3, 0120777u << 16, P::SymbolicLink},
      {3, 0010644u << 16, P::NotARegularFile},      // pipe
      {3, 0060644u << 16, P::NotARegularFile},      // block device
      {3, 0020644u << 16, P::NotARegularFile},      // character device
      {3, 0140755u << 16, P::NotARegularFile},      // socket
      {0, 0x10, std::nullopt},                      // MS-DOS directory
      {0, 0x20, std::nullopt},                      // MS-DOS archive bit: a file
      {0, 0x21, std::nullopt},                      // read-only file
      {0, 0x11, std::nullopt},                      // read-only directory
      {0, 0120777u << 16 | 0x20, P::SymbolicLink},  // a Unix mode beside the DOS bits counts
      {10, 0x20, std::nullopt},                     // NTFS maker: not examined
      {10, 0120777u << 16, P::SymbolicLink},
      {19, 0x10, std::nullopt},  // OS X maker without a mode
  };
  // The host is cast to int because a std::uint8_t would print as a character. std::oct comes
  // after it, so the host appears in decimal and the attributes in octal, like the modes in the
  // table.
  for (const auto& c : cases)
    EXPECT_EQ(check_entry_kind(c.host, c.attributes), c.expected)
        << "host " << int(c.host) << " attributes " << std::oct << c.attributes;
}

}  // namespace
}  // namespace qen::archive
