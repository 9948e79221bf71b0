/*
 * Runs preferred_ui_languages on a table of environments and compares the ordered tags it returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/os/ui_languages.h"

namespace qen::os {
namespace {

TEST(PreferredUiLanguages, LanguageListFirstThenTheMessagesLocale) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> tags;
  };
  // LANGUAGE is split at its colons and comes first, then the one locale that decides. With
  // "fr:nl_NL" and LANG "en_GB.UTF-8" the result is fr, nl-NL, en-GB: the codeset is dropped and
  // "_" becomes "-".
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone, codeset dropped", {{"LANG", "nl_NL.UTF-8"}}, {"nl-NL"}},
      {"modifier dropped", {{"LANG", "nl_BE.UTF-8@euro"}}, {"nl-BE"}},
      {"LANGUAGE entries before the locale",
       {{"LANGUAGE", "fr:nl_NL"}, {"LANG", "en_GB.UTF-8"}},
       {"fr", "nl-NL", "en-GB"}},
      {"empty LANGUAGE entries skipped", {{"LANGUAGE", "::nl:"}}, {"nl"}},
      {"C entries of LANGUAGE skipped", {{"LANGUAGE", "C:POSIX:C.UTF-8:de"}}, {"de"}},
      {"LC_ALL wins over LC_MESSAGES and LANG",
       {{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "nl_NL"}, {"LANG", "fr"}},
       {"de-DE"}},
      {"LC_MESSAGES wins over LANG", {{"LC_MESSAGES", "nl_NL"}, {"LANG", "fr_FR"}}, {"nl-NL"}},
      {"an empty LC_ALL does not count", {{"LC_ALL", ""}, {"LANG", "nl_NL"}}, {"nl-NL"}},
      {"the C locale decides: no tag", {{"LC_ALL", "C.UTF-8"}, {"LANG", "nl_NL"}}, {}},
      {"POSIX locale", {{"LANG", "POSIX"}}, {}},
  };
  for (const auto& c : cases) {
    // The lookup gives null for an unset variable and an empty string for an empty one, so the two
    // stay distinct, and the process's own environment need not be changed.
    const auto tags = preferred_ui_languages([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(tags, c.tags) << c.name;
  }
}

}  // namespace
}  // namespace qen::os
