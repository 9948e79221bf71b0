/*
 * Runs one input through the feed, version and key readers and returns false at the first broken
 * property, so later readers are skipped once an earlier one fails. It holds no state between
 * calls.
 */
#include "updates/fuzz/fuzz_entries.h"

#include <string>

#include "contracts/json/utf8.h"
#include "updates/updater.h"
#include "updates/updater_key.h"

namespace qen::updates::fuzz {

namespace {

std::string written(const SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool feed_invariants(std::string_view input) {
  const auto first = read_feed(input);
  const auto second = read_feed(input);
  if (first.has_value() != second.has_value()) return false;
  // Refused input must fail the same way twice, with equal text, and never as a signature-class
  // error.
  if (!first) return !first.error().signature_class && first.error().text == second.error().text;
  const auto version = parse_semantic_version(first->version_text);
  if (!version || *version != first->version) return false;
  const auto again = url::parse(first->download_url.href());
  return again && again->href() == first->download_url.href();
}

bool version_invariants(std::string_view input) {
  const auto v = parse_semantic_version(input);
  if (!v) return true;
  // Comparing with the whole input catches dropped or normalised characters: "1.2.0-rc.1+5" must
  // come back with both suffixes, and a parsed "01.2.0" would fail, being written as "1.2.0".
  return written(*v) == input;
}

bool key_invariants(std::string_view input) {
  const auto key = decode_updater_key(input);
  if (key != decode_updater_key(input)) return false;
  const auto text = base64_utf8_text(input);
  if (text && !json::is_valid_utf8(*text)) return false;
  return !key || text;  // a key always comes from Base64 text
}

}  // namespace

bool update_texts(std::string_view input) {
  return feed_invariants(input) && version_invariants(input) && key_invariants(input);
}

}  // namespace qen::updates::fuzz
