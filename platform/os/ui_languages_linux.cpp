/*
 * Builds the language list from the environment through a lookup that the overload without
 * arguments binds to std::getenv. Duplicates stay: LANGUAGE "nl:en" with LANG "nl_NL.UTF-8" gives
 * nl, en, nl-NL.
 */
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/os/ui_languages.h"

namespace qen::os {

namespace {

// "nl_NL.UTF-8@euro" -> "nl-NL"; none for an empty entry and for the C locale.
std::optional<std::string> locale_tag(std::string_view entry) {
  // With neither mark present the search yields npos, and substr keeps the whole entry.
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry.empty() || entry == "C" || entry == "POSIX") return std::nullopt;
  std::string tag(entry);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::vector<std::string> preferred_ui_languages(const EnvLookup& getenv) {
  std::vector<std::string> tags;
  if (const char* language = getenv("LANGUAGE")) {
    std::string_view rest(language);
    for (;;) {
      const auto colon = rest.find(':');
      if (auto tag = locale_tag(rest.substr(0, colon))) tags.push_back(std::move(*tag));
      // Tested after the entry is handled, so the last one, which has no colon behind it, still
      // counts.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (!value || *value == '\0') continue;
    if (auto tag = locale_tag(value)) tags.push_back(std::move(*tag));
    // Stops even when no tag came out: LC_ALL "C" hides LANG "nl_NL".
    break;
  }
  return tags;
}

std::vector<std::string> preferred_ui_languages() {
  return preferred_ui_languages([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace qen::os
