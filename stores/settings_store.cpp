/*
 * Reads and writes the settings record, and picks the interface language from it or from the
 * system. Field values that make no sense fall back to defaults, so only a wrong overall shape
 * makes the record invalid. The load and both updates take the store's lock and then call a helper
 * that moves an invalid file aside; that helper and the writer take no lock themselves. Updates
 * change the record just read and write it back whole.
 */
#include "stores/settings_store.h"

#include <cctype>
#include <functional>

#include "contracts/json/writer.h"
#include "contracts/records/spellings.h"
#include "platform/os/ui_languages.h"
#include "text/ascii.h"

namespace qen::stores {

namespace {

using state_files::JsonStateFile;
using state_files::StateFileError;

// A value that cannot be interpreted gives the field's default; it never makes the file invalid.

std::optional<Language> interpret_language(const json::Value& v) {
  // "nl", "en", or the one-member object {"nl": null}; null and everything else give none.
  auto language = json::read_enum<Language>(v, json::lenient_document_rules);
  // The read error is dropped on purpose: no language means the system's is followed.
  if (!language) return std::nullopt;
  return *language;
}

Theme interpret_theme(const json::Value& v) {
  auto theme = json::read_enum<Theme>(v, json::lenient_document_rules);
  return theme ? *theme : Theme::System;
}

// All or nothing: ["a", 3] gives the empty set, not {"a"}, because the first element that is not a
// string discards the ids gathered so far.
std::set<std::string> interpret_dismissed(const json::Value& v) {
  if (!v.is_array()) return {};
  std::set<std::string> ids;
  for (const auto& item : v.items()) {
    if (!item.is_string()) return {};
    ids.insert(item.as_string());
  }
  return ids;
}

std::expected<Settings, json::ReadError> read_settings_array(const json::Value& v) {
  const auto& items = v.items();
  // Too many elements is an error, too few is not: [] gives all defaults, and ["nl"] sets the
  // language and leaves the theme at System and no dismissed ids.
  if (items.size() > 3)
    return std::unexpected(json::custom_error(
        "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
        v.position()));
  Settings s;
  if (items.size() > 0) s.language = interpret_language(items[0]);
  if (items.size() > 1) s.theme = interpret_theme(items[1]);
  if (items.size() > 2) s.dismissed_messages = interpret_dismissed(items[2]);
  return s;
}

const std::function<std::expected<Settings, json::ReadError>(const json::Value&)> settings_reader =
    [](const json::Value& v) { return read_json(v, std::type_identity<Settings>{}); };

}  // namespace

std::expected<Settings, json::ReadError> read_json(const json::Value& v, std::type_identity<Settings>) {
  if (v.is_array()) return read_settings_array(v);
  Settings s;
  // Turns an interpreting function into a field reader that stores its result and reports no
  // error. `out` refers to a member of the local `s`, so the readers must have run before `s` is
  // returned; `finish()` below sees to that.
  auto field = [](auto interpret, auto& out) {
    return [interpret, &out](const json::Value& value) -> std::optional<json::ReadError> {
      out = interpret(value);
      return std::nullopt;
    };
  };
  auto done = json::RecordReader(v, "Settings", json::lenient_document_rules)
                  .custom("language", json::Presence::optional, field(interpret_language, s.language))
                  .custom("theme", json::Presence::optional, field(interpret_theme, s.theme))
                  .custom("dismissedMessages", json::Presence::optional,
                          field(interpret_dismissed, s.dismissed_messages))
                  .finish();
  // What can still fail is the record itself, such as a value that is not an object or a known key
  // given twice.
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

json::Value write_json(const Settings& s) {
  return json::ObjectBuilder()
      .add_optional("language", s.language)
      .add("theme", s.theme)
      .add_nonempty("dismissedMessages", s.dismissed_messages)
      .build();
}

std::expected<Settings, StateFileError> read_settings(const JsonStateFile& store) {
  auto s = state_files::read_json_state_file<Settings>(store, settings_reader);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s).value_or(Settings{});
}

std::expected<Settings, StateFileError> quarantine_settings(const JsonStateFile& store) {
  // Gets only the path, not the store, and takes no lock here. The caller must already hold it,
  // because an invalid file may be renamed during this call.
  auto s = state_files::read_or_quarantine_locked<Settings>(store.path(), settings_reader);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s).value_or(Settings{});
}

std::expected<Settings, StateFileError> load_settings(const JsonStateFile& store) {
  auto guard = store.lock();
  return quarantine_settings(store);
}

std::expected<void, StateFileError> write_settings(const JsonStateFile& store, const Settings& settings) {
  return state_files::write_json_state_file(store.path(), write_json(settings));
}

std::expected<void, StateFileError> update_settings(const JsonStateFile& store,
                                                    std::optional<Language> language,
                                                    std::optional<Theme> theme) {
  // Covers reading, a possible move and writing, so a change made by another holder of the lock in
  // between cannot be lost.
  auto guard = store.lock();
  // An invalid file is not an error here: it is moved aside, and the given values are written on
  // top of the defaults.
  auto s = quarantine_settings(store);
  if (!s) return std::unexpected(std::move(s.error()));
  // An argument without a value means "leave as it is", so it cannot be used to clear the stored
  // language.
  if (language) s->language = *language;
  if (theme) s->theme = *theme;
  return write_settings(store, *s);
}

std::expected<void, StateFileError> record_dismissed_message(const JsonStateFile& store,
                                                             const std::set<std::string>& feed_ids,
                                                             std::string_view id) {
  auto guard = store.lock();
  auto s = quarantine_settings(store);
  if (!s) return std::unexpected(std::move(s.error()));
  // With dismissed {a, b}, feed {b, c} and id c, the result is {b, c}: a has left the feed and is
  // dropped. An id outside the feed skips the pruning too, so an empty feed does not wipe the set.
  if (auto in_feed = feed_ids.find(std::string(id)); in_feed != feed_ids.end()) {
    std::set<std::string> kept;
    for (const auto& old : s->dismissed_messages)
      if (feed_ids.contains(old)) kept.insert(old);
    kept.insert(*in_feed);
    s->dismissed_messages = std::move(kept);
  }
  return write_settings(store, *s);
}

Language language_from_tag(std::string_view tag) {
  // Without a separator the search gives `npos` and `substr` returns the whole tag. "nl-BE" and
  // "NL_be" give Dutch, while "nld" does not, since the whole subtag is compared.
  const auto primary = tag.substr(0, tag.find_first_of("-_"));
  const bool dutch = text::ascii_iequals(primary, "nl");
  return dutch ? Language::Nl : Language::En;
}

std::optional<std::string> system_ui_languages() {
  auto tags = os::preferred_ui_languages();
  // `front()` on an empty list is undefined, so this check has to come first.
  if (tags.empty()) return std::nullopt;
  return std::move(tags.front());
}

Language system_language() {
  const auto tag = system_ui_languages();
  return tag ? language_from_tag(*tag) : Language::En;
}

Language effective_language(const Settings& settings) {
  // The system is asked only when no language is stored, and anew on each such call, because
  // nothing is cached here.
  return settings.language ? *settings.language : system_language();
}

}  // namespace qen::stores
