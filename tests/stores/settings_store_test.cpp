#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <map>
#include <thread>

#include "stores/settings_store.h"
#include "tests/stores/store_test_env.h"

namespace qen::stores {
namespace {

using namespace testing;

Settings settings(std::optional<Language> language, Theme theme, std::set<std::string> dismissed = {}) {
  return Settings{language, theme, std::move(dismissed)};
}

class SettingsStore : public StoreFileTest {
 protected:
  SettingsStore() : StoreFileTest("qen-settings-test", "settings.json") {}
  fs::path corrupt_path() const { return dir_ / "settings.corrupt"; }
};

// ---------------------------------------------------------------------------------------------------------
// Reading

TEST_F(SettingsStore, EachFieldIsInterpretedOnItsOwnAndFallsBackToItsDefault) {
  struct Case {
    const char* content;
    Settings expected;
  };
  const Case cases[] = {
      {"{}", settings(std::nullopt, Theme::System)},
      {R"({"language": "nl", "theme": "dark", "dismissedMessages": ["m1"]})",
       settings(Language::Nl, Theme::Dark, {"m1"})},
      // Wrong kinds and spellings take the default of their field only.
      {R"({"language": "NL", "theme": "light"})", settings(std::nullopt, Theme::Light)},
      {R"({"language": null, "theme": "Dark"})", settings(std::nullopt, Theme::System)},
      {R"({"language": 1, "theme": ["dark"], "dismissedMessages": "m1"})",
       settings(std::nullopt, Theme::System)},
      {R"({"language": "en", "dismissedMessages": {"m1": null}})", settings(Language::En, Theme::System)},
      // The one-member object form of an enumeration.
      {R"({"language": {"nl": null}, "theme": {"dark": null}})", settings(Language::Nl, Theme::Dark)},
      {R"({"language": {"nl": null, "en": null}, "theme": {"dark": null, "light": null}})",
       settings(std::nullopt, Theme::System)},
      {R"({"language": {"nl": 1}, "theme": {"dark": 1}})", settings(std::nullopt, Theme::System)},
      {R"({"language": {"NL": null}})", settings(std::nullopt, Theme::System)},
      // Dismissed ids: duplicates merged and sorted; one non-string empties the set.
      {R"({"dismissedMessages": ["b", "a", "b"]})", settings(std::nullopt, Theme::System, {"a", "b"})},
      {R"({"dismissedMessages": ["a", 1]})", settings(std::nullopt, Theme::System)},
      // Keys match exactly; unknown keys are skipped.
      {R"({"Language": "nl", "THEME": "dark", "other": {"deep": [1, {"x": null}]}})",
       settings(std::nullopt, Theme::System)},
      // The array form: language, theme, dismissed ids; missing trailing values take their defaults.
      {R"(["nl", "dark", ["x"]])", settings(Language::Nl, Theme::Dark, {"x"})},
      {R"(["en"])", settings(Language::En, Theme::System)},
      {R"([])", settings(std::nullopt, Theme::System)},
      {R"([null, 5])", settings(std::nullopt, Theme::System)},
      {" \t\r\n{\"theme\": \"light\"}\n", settings(std::nullopt, Theme::Light)},
  };
  for (const auto& c : cases) {
    write_file(path(), c.content);
    auto read = read_settings(store_);
    ASSERT_TRUE(read) << c.content << ": " << read.error().debug();
    EXPECT_EQ(*read, c.expected) << c.content;
  }
}

TEST_F(SettingsStore, AFileThatIsNotValidIsCorruptForAPlainReadAndMovedAsideByALoad) {
  const std::string contents[] = {
      R"({"theme": "dark", "theme": "light"})",
      "",
      "\xEF\xBB\xBF{}",
      R"({"theme": "dark",})",
      R"(["nl", "dark", [], null])",
      R"({"theme": "dark"} x)",
      "\"dark\"",
      "5",
      "{\"dismissedMessages\": [\"\xC3\"]}",
  };
  for (const auto& content : contents) {
    write_file(path(), content);
    auto read = read_settings(store_);
    ASSERT_FALSE(read) << content;
    EXPECT_TRUE(read.error().is_corrupt()) << content;
    EXPECT_EQ(read.error().display(), path().string() + " is not valid");
    EXPECT_EQ(read_file(path()), content);  // a plain read moves nothing

    auto loaded = load_settings(store_);
    ASSERT_TRUE(loaded) << content;
    EXPECT_EQ(*loaded, Settings{});
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(read_file(corrupt_path()), content);  // replaces the earlier one
    EXPECT_EQ(*load_settings(store_), Settings{});  // no file now: defaults again
  }
}

TEST_F(SettingsStore, NoFileGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(*load_settings(store_), settings(std::nullopt, Theme::System));
  EXPECT_EQ(*read_settings(store_), Settings{});
  EXPECT_TRUE(test_support::dir_entries(dir_.path()).empty());
}

TEST_F(SettingsStore, AnUnreadableFileIsAnIoErrorAndIsNotMovedAside) {
  fs::create_directory(path());
  auto loaded = load_settings(store_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_io());
  EXPECT_EQ(loaded.error().display(), "could not read or write " + path().string());
  EXPECT_FALSE(update_settings(store_, Language::Nl, std::nullopt));
  EXPECT_TRUE(fs::is_directory(path()));
  EXPECT_FALSE(fs::exists(corrupt_path()));
}

// ---------------------------------------------------------------------------------------------------------
// Writing and updating

TEST_F(SettingsStore, ExactBytesAsWritten) {
  ASSERT_TRUE(write_settings(store_, Settings{}));
  EXPECT_EQ(read_file(path()), "{\n  \"theme\": \"system\"\n}");
  ASSERT_TRUE(write_settings(store_, settings(Language::Nl, Theme::Dark, {"b", "a"})));
  EXPECT_EQ(read_file(path()),
            "{\n  \"language\": \"nl\",\n  \"theme\": \"dark\",\n  \"dismissedMessages\": [\n    \"a\",\n"
            "    \"b\"\n  ]\n}");
}

TEST_F(SettingsStore, AnUpdateChangesOnlyWhatIsGiven) {
  ASSERT_TRUE(update_settings(store_, Language::Nl, std::nullopt));
  EXPECT_EQ(*read_settings(store_), settings(Language::Nl, Theme::System));
  ASSERT_TRUE(update_settings(store_, std::nullopt, Theme::Dark));
  EXPECT_EQ(*read_settings(store_), settings(Language::Nl, Theme::Dark));
  ASSERT_TRUE(update_settings(store_, Language::En, std::nullopt));
  EXPECT_EQ(*read_settings(store_), settings(Language::En, Theme::Dark));
}

TEST_F(SettingsStore, UnknownKeysSurviveReadsAndGoAtTheNextUpdate) {
  const std::string content = R"({"theme": "light", "future": true})";
  write_file(path(), content);
  ASSERT_TRUE(load_settings(store_));
  ASSERT_TRUE(read_settings(store_));
  EXPECT_EQ(read_file(path()), content);
  ASSERT_TRUE(update_settings(store_, std::nullopt, std::nullopt));
  EXPECT_EQ(read_file(path()), "{\n  \"theme\": \"light\"\n}");
}

TEST_F(SettingsStore, AnUpdateOfADamagedFileMovesItAsideAndStartsFromTheDefaults) {
  write_file(path(), R"({"theme": "dark", "dismissedMessages": ["x"],)");
  ASSERT_TRUE(update_settings(store_, Language::Nl, std::nullopt));
  EXPECT_EQ(read_file(corrupt_path()), R"({"theme": "dark", "dismissedMessages": ["x"],)");
  EXPECT_EQ(read_file(path()), "{\n  \"language\": \"nl\",\n  \"theme\": \"system\"\n}");
}

TEST_F(SettingsStore, AFailedWriteLeavesNoFileAndNoTemporary) {
  JsonStateFile nowhere(dir_ / "missing-dir" / "settings.json");
  auto r = update_settings(nowhere, Language::Nl, Theme::Dark);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().display(),
            "could not read or write " + (dir_ / "missing-dir" / "settings.json").string());
  EXPECT_TRUE(test_support::dir_entries(dir_.path()).empty());
}

TEST_F(SettingsStore, DismissingKeepsOnlyIdsOfTheCurrentFeed) {
  ASSERT_TRUE(write_settings(store_, settings(std::nullopt, Theme::Light, {"W", "Y"})));
  ASSERT_TRUE(record_dismissed_message(store_, {"X", "Y"}, "X"));
  EXPECT_EQ(*read_settings(store_), settings(std::nullopt, Theme::Light, {"X", "Y"}));

  // An id that is not in the feed changes nothing, but the record is written in normal form.
  write_file(path(), R"({"dismissedMessages": ["Y", "X", "W"], "theme": "light"})");
  ASSERT_TRUE(record_dismissed_message(store_, {"X"}, "Z"));
  EXPECT_EQ(
      read_file(path()),
      "{\n  \"theme\": \"light\",\n  \"dismissedMessages\": [\n    \"W\",\n    \"X\",\n    \"Y\"\n  ]\n}");
}

TEST_F(SettingsStore, ConcurrentUpdatesLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::set<std::string> feed;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) feed.insert("m" + std::to_string(t) + "-" + std::to_string(i));

  std::latch start(kThreads + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        if (!record_dismissed_message(store_, feed, "m" + std::to_string(t) + "-" + std::to_string(i)))
          ++failures;
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      if (!update_settings(store_, std::nullopt, i % 2 ? Theme::Light : Theme::Dark)) ++failures;
      if (!read_settings(store_)) ++failures;  // a plain read never sees a half-written file
    }
    if (!update_settings(store_, Language::Nl, std::nullopt)) ++failures;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const auto s = *read_settings(store_);
  EXPECT_EQ(s.dismissed_messages, feed);
  EXPECT_EQ(s.language, Language::Nl);
  EXPECT_EQ(s.theme, Theme::Light);
}

// ---------------------------------------------------------------------------------------------------------
// Interface language

TEST(UiLanguage, TheLanguageOfATagIsDutchOnlyForThePrimarySubtagNl) {
  const std::pair<const char*, Language> cases[] = {
      {"nl-NL", Language::Nl}, {"NL", Language::Nl},  {"nl_BE", Language::Nl}, {"nl-", Language::Nl},
      {"Nl-be", Language::Nl}, {"nld", Language::En}, {"en-NL", Language::En}, {"fr-BE", Language::En},
      {"-nl", Language::En},   {"", Language::En},    {"n", Language::En},
  };
  for (const auto& [tag, language] : cases) EXPECT_EQ(language_from_tag(tag), language) << tag;
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment {
 public:
  explicit LocaleEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      auto it = values.find(name);
      if (it == values.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
  }
  ~LocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(UiLanguage, TheLinuxEnvironmentDecidesTheSystemLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> tag;
    Language language;
  };
  const Case cases[] = {
      {{{"LANG", "nl_NL.UTF-8"}}, "nl-NL", Language::Nl},
      {{{"LANGUAGE", "nl:en"}, {"LANG", "en_US.UTF-8"}}, "nl", Language::Nl},
      {{{"LANGUAGE", "en_GB:nl"}, {"LANG", "nl_NL.UTF-8"}}, "en-GB", Language::En},
      {{{"LC_ALL", "nl_BE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "nl-BE", Language::Nl},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE", Language::En},
      {{{"LANG", "C.UTF-8"}}, std::nullopt, Language::En},
      {{}, std::nullopt, Language::En},
  };
  for (const auto& c : cases) {
    LocaleEnvironment env(c.env);
    const std::string name = c.env.empty() ? "no environment" : c.env.begin()->second;
    EXPECT_EQ(system_ui_languages(), c.tag) << name;
    EXPECT_EQ(system_language(), c.language) << name;
  }
}

TEST(UiLanguage, TheChosenLanguageWinsOverTheSystemOne) {
  EXPECT_EQ(effective_language(settings(Language::Nl, Theme::System)), Language::Nl);
  EXPECT_EQ(effective_language(settings(Language::En, Theme::System)), Language::En);
  EXPECT_EQ(effective_language(Settings{}), system_language());
}

}  // namespace
}  // namespace qen::stores
