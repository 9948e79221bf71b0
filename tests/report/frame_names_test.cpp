// Reducing captured C++ symbols to qualified function names, so that the sanitiser keeps them.

#include <gtest/gtest.h>

#include <string>

#include "report/frame_names.h"
#include "report/sanitizer.h"

namespace qen::report {
namespace {

// Checks how a captured symbol becomes a name fit for a report. qualified_function_name takes
// demangled text and drops the return type, parameters, trailing qualifiers and clone suffixes;
// symbol_function_name starts from the raw symbol. The table passes each reduced name on to
// sanitize_function_text, because the reduction is of use only if its result survives that step.
struct NameCase {
  std::string demangled;
  std::string qualified;
  bool kept = true;  // whether the sanitiser keeps the reduced name
  friend std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.demangled; }
};

class QualifiedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(QualifiedName, KeepsTheQualifiedNameWhichTheSanitiserKeeps) {
  const std::string got = qualified_function_name(GetParam().demangled);
  EXPECT_EQ(got, GetParam().qualified);
  // A kept name must come back unchanged, so the reduced text itself is the expected value.
  EXPECT_EQ(sanitize_function_text(got), GetParam().kept ? got : "<redacted>");
}

// Spaces may stay inside angle brackets, as in std::pair<int, int>, but the sanitiser redacts them
// elsewhere. That is why "(anonymous namespace)" turns into {anonymous} and "{lambda(int,
// char)#2}" into {lambda#2}.
INSTANTIATE_TEST_SUITE_P(
    Symbols, QualifiedName,
    ::testing::Values(
        NameCase{"qen::report::write(int, std::string const&)", "qen::report::write"},
        NameCase{"void qen::f<int>(int)", "qen::f<int>"}, NameCase{"unsigned long qen::h()", "qen::h"},
        NameCase{"std::pair<int, int> qen::g<std::pair<int, int> >()", "qen::g<std::pair<int, int> >"},
        NameCase{"std::vector<int, std::allocator<int> >::push_back(int const&)",
                 "std::vector<int, std::allocator<int> >::push_back"},
        NameCase{"qen::X::operator()(int) const", "qen::X::operator()"},
        // An operator with an unbalanced angle bracket is kept whole here; the sanitiser then redacts it.
        NameCase{"qen::X::operator<<(int)", "qen::X::operator<<", false},
        NameCase{"qen::X::operator->() const", "qen::X::operator->", false},
        NameCase{"qen::(anonymous namespace)::helper(int)", "qen::{anonymous}::helper"},
        NameCase{"main::{lambda()#1}::operator()() const", "main::{lambda#1}::operator()"},
        NameCase{"qen::f(int)::{lambda(int, char)#2}::operator()(int, char) const",
                 "qen::f::{lambda#2}::operator()"},
        NameCase{"qen::X::get() const::Local::run() &&", "qen::X::get::Local::run"},
        NameCase{"foo(int) [clone .cold]", "foo"}, NameCase{"qen::f(qen::X) [clone .actor]", "qen::f"},
        NameCase{"qen::g() [clone .isra.0] [clone .cold]", "qen::g"},
        NameCase{"qen::runtime::Runtime::block_on<void>(boost::asio::awaitable<void, "
                 "boost::asio::any_io_executor>)",
                 "qen::runtime::Runtime::block_on<void>"},
        NameCase{"start_thread", "start_thread"}));

// Shows what the reduction is for: the first text has spaces outside angle brackets, and the
// second also has ".cold", which looks like a file extension.
TEST(QualifiedName, TheFullSymbolWouldBeRedacted) {
  EXPECT_EQ(sanitize_function_text("qen::report::write(int, std::string const&)"), "<redacted>");
  EXPECT_EQ(sanitize_function_text("foo(int) [clone .cold]"), "<redacted>");
}

// A C name loses only its suffix, so helper.part.0 gives helper. A name that starts like a mangled
// one but cannot be demangled comes back whole.
TEST(SymbolName, DemanglesCxxNamesAndDropsCloneSuffixesOfCNames) {
  EXPECT_EQ(symbol_function_name("_ZN3qen6report5writeEi"), "qen::report::write");
  // The suffix follows the mangled part, so both the empty parameter list and the clone mark have
  // to go.
  EXPECT_EQ(symbol_function_name("_ZN3qen1fEv.cold"), "qen::f");
  EXPECT_EQ(symbol_function_name("_ZN12_GLOBAL__N_16helperEv"), "{anonymous}::helper");
  EXPECT_EQ(symbol_function_name("helper.part.0"), "helper");
  EXPECT_EQ(symbol_function_name("main"), "main");
  EXPECT_EQ(symbol_function_name("_Zunmangled"), "_Zunmangled");
}

}  // namespace
}  // namespace qen::report
