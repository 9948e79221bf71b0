#pragma once
// Function texts of captured C++ frames. A demangled C++ symbol carries its parameter list, qualifiers,
// clone suffixes and, for templates, its return type ("void qen::f<int>(int, std::string const&) const
// [clone .cold]"); the sanitiser would redact nearly all of those for their spaces and dots. These
// helpers reduce a symbol to its qualified function name ("qen::f<int>") before the sanitiser's rules
// run, so that a report keeps names a developer can use. Pure text work; no symbol tables are read.

#include <string>
#include <string_view>

namespace qen::report {

// The qualified name of a demangled C++ function symbol:
// - " [clone .xxx]" suffixes, the qualifiers after the parameter list (" const", " &&", " noexcept")
//   and the parameter list itself are removed;
// - a leading return type (everything up to the last space outside brackets, before any "operator") is
//   removed;
// - the parameter lists of enclosing functions and lambdas are removed ("f(int)::{lambda(int)#1}" becomes
//   "f::{lambda#1}");
// - "(anonymous namespace)" is written "{anonymous}".
// Template arguments stay as they are. A text without a parameter list (a C function) is returned
// unchanged.
std::string qualified_function_name(std::string_view demangled);

// The function text of a raw symbol name as a symbol table or debug information gives it: a mangled
// C++ name is demangled and reduced by `qualified_function_name`; a C name loses a compiler clone suffix
// (".part.0", ".cold", ".isra.0"), since C names hold no dots.
std::string symbol_function_name(std::string_view symbol);

}  // namespace qen::report
