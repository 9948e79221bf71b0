#include "report/frame_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "text/ascii.h"

namespace qen::report {

namespace {

bool is_ident_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// True when the keyword "operator" starts at `i` (not as part of a longer identifier).
bool operator_keyword_at(std::string_view s, std::size_t i) {
  constexpr std::string_view kw = "operator";
  if (s.compare(i, kw.size(), kw) != 0) return false;
  if (i > 0 && is_ident_char(s[i - 1])) return false;
  return i + kw.size() == s.size() || !is_ident_char(s[i + kw.size()]);
}

// The length of the operator symbol after the keyword at `i` ("()" or a run of operator characters), so
// that "operator<" or "operator>>" is not taken for template brackets.
std::size_t operator_token_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 8;
  if (s.compare(j, 2, "()") == 0) return j + 2 - i;
  constexpr std::string_view symbols = "<>=!+-*/%^&|~,[]";
  while (j < s.size() && symbols.find(s[j]) != std::string_view::npos) ++j;
  return j - i;
}

// The index of the ')' that closes the '(' at `open`, or npos.
std::size_t matching_close(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Qualifier words that may follow a parameter list.
bool only_qualifiers(std::string_view tail) {
  for (char c : tail) {
    if (!((c >= 'a' && c <= 'z') || c == ' ' || c == '&' || c == '_')) return false;
  }
  return true;
}

// Removes the parameter lists of enclosing functions ("f(int)::g" and "f() const::g" become "f::g") and
// of lambdas ("{lambda(int)#1}" becomes "{lambda#1}"); template arguments are left alone.
std::string drop_scope_parameters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int angle = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (operator_keyword_at(s, i)) {
      const std::size_t n = operator_token_length(s, i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char c = s[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      const std::size_t close = matching_close(s, i);
      if (close != std::string_view::npos) {
        const std::string_view before = std::string_view(out);
        if (before.ends_with("{lambda") && close + 1 < s.size() && s[close + 1] == '#') {
          i = close + 1;
          continue;
        }
        const std::size_t scope = s.find("::", close + 1);
        if (scope != std::string_view::npos && only_qualifiers(s.substr(close + 1, scope - close - 1))) {
          i = scope;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string qualified_function_name(std::string_view demangled) {
  std::string s(demangled);
  replace_all(s, "(anonymous namespace)", "{anonymous}");
  for (;;) {
    const std::size_t clone = s.rfind(" [clone ");
    if (clone == std::string::npos || !s.ends_with("]")) break;
    s.resize(clone);
  }

  // The parameter list: the group that closes at the last ')', with only qualifiers after it.
  const std::size_t close = s.rfind(')');
  if (close == std::string::npos || !only_qualifiers(std::string_view(s).substr(close + 1))) return s;
  std::size_t open = std::string::npos;
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || open == 0) return s;
  const std::string name = drop_scope_parameters(std::string_view(s).substr(0, open));

  // The return type: everything up to the last space outside brackets, before any operator name.
  std::size_t name_start = 0;
  depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (depth == 0 && operator_keyword_at(name, i)) break;
    const char c = name[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ' ' && depth == 0) name_start = i + 1;
  }
  return name.substr(name_start);
}

std::string symbol_function_name(std::string_view symbol) {
  const std::string raw(symbol);
  if (raw.starts_with("_Z")) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return qualified_function_name(demangled.get());
  }
  const std::size_t dot = raw.find('.');
  if (dot != std::string::npos && dot > 0) return raw.substr(0, dot);
  return raw;
}

}  // namespace qen::report
