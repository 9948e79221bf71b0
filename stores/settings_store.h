#pragma once
// "settings.json": the user's interface language, colour theme and dismissed message ids, with a lenient
// per-field reader (a value it cannot interpret takes its field's default), a locked load that moves an
// unusable file aside to "settings.corrupt", two locked updates, and the interface language of the system
// when the user chose none. Every call is synchronous file work; run it on the blocking pool.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "contracts/json/reader.h"
#include "contracts/json/value.h"
#include "contracts/records/ui_requests.h"
#include "state_files/json_state_file.h"

namespace qen::stores {

using contracts::Language;
using contracts::Theme;

struct Settings {
  std::optional<Language> language;  // none: follow the system
  Theme theme = Theme::System;
  std::set<std::string> dismissed_messages;  // byte order, no duplicates
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record from a parsed "settings.json": an object (unknown keys skipped, a repeated known key refused)
// or an array of at most three values in the order language, theme, dismissedMessages. Anything else is an
// error; a field value that cannot be interpreted is not.
std::expected<Settings, json::ReadError> read_json(const json::Value& v, std::type_identity<Settings>);
// "language" (when set), "theme", "dismissedMessages" (when not empty), in that order.
json::Value write_json(const Settings& s);

// Reads without any lock and without moving anything: the defaults when the file is missing, Io, or
// Corrupt for a file that is not valid.
std::expected<Settings, state_files::StateFileError> read_settings(const state_files::JsonStateFile& store);
// Under the store's lock: `quarantine_settings`.
std::expected<Settings, state_files::StateFileError> load_settings(const state_files::JsonStateFile& store);
// For a caller that holds the lock: reads; a file that is not valid is renamed to "settings.corrupt"
// (replacing an earlier one) and the defaults are returned. Only Io fails.
std::expected<Settings, state_files::StateFileError> quarantine_settings(
    const state_files::JsonStateFile& store);
// For a caller that holds the lock: writes the whole record.
std::expected<void, state_files::StateFileError> write_settings(const state_files::JsonStateFile& store,
                                                                const Settings& settings);

// Under the store's lock from the read to the end of the write: replaces the language and/or the theme
// that are given (a stored language can be changed, never removed) and writes the record, also when
// nothing changed. A read error (Io) writes nothing.
std::expected<void, state_files::StateFileError> update_settings(const state_files::JsonStateFile& store,
                                                                 std::optional<Language> language,
                                                                 std::optional<Theme> theme);
// Under the store's lock: when `id` is among `feed_ids`, the dismissed set becomes the old dismissed ids
// still in the feed plus `id`; otherwise it stays. The record is written in either case.
std::expected<void, state_files::StateFileError> record_dismissed_message(
    const state_files::JsonStateFile& store, const std::set<std::string>& feed_ids, std::string_view id);

// Dutch when the tag's primary subtag (before its first "-" or "_") is "nl" in any letter case, else
// English.
Language language_from_tag(std::string_view tag);
// The first usable tag of the user's preferred interface languages, or none.
std::optional<std::string> system_ui_languages();
// `language_from_tag` of that tag, or English when there is none.
Language system_language();
// The record's language, else the system's.
Language effective_language(const Settings& settings);

}  // namespace qen::stores
