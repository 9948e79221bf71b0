#pragma once
// The user's preferred interface languages.

#include <functional>
#include <string>
#include <vector>

namespace qen::os {

// Reads one environment variable: its value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// Language tags, most preferred first, in the form "nl-NL" (a locale's codeset and modifier dropped, "_"
// written as "-"). On Linux: every usable entry of the colon-separated LANGUAGE, then the locale that
// decides the messages (the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty). An entry is
// usable when something is left of it and it is not the "C" or "POSIX" locale.
std::vector<std::string> preferred_ui_languages();
std::vector<std::string> preferred_ui_languages(const EnvLookup& getenv);

}  // namespace qen::os
