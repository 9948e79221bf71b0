/*
 * Turns the JSON text of a manifest into a Manifest, or into the first error met on the way. The
 * text is parsed into a json::Value, and the read_json overload for Manifest then works down
 * through the overloads for the nested records. The std::type_identity argument carries no data;
 * it selects the overload, as the return type alone could not. A record is built from its members
 * after its reader has finished without an error, so callers get a complete record or an error.
 */
#include "contracts/records/manifest.h"

#include <type_traits>
#include <utility>

#include "contracts/json/rfc3339.h"
#include "contracts/json/value.h"

namespace qen::contracts {
namespace {

// The readers below share this rule set, so a nested record is as tolerant of unknown keys as the
// manifest itself. The sidecar messages are read with json::ipc_rules instead.
constexpr const json::RecordRules& rules = json::lenient_document_rules;

}  // namespace

// Contains a return, so it can only be used in a function whose std::expected takes a ReadError as
// its error. Code after it may rely on the required members having been read. It has one
// parameter: a comma in the reader chain must stand inside parentheses, as those in the member
// calls do.
#define QEN_FINISH(reader)                                        \
  do {                                                            \
    auto done_ = (reader).finish();                               \
    if (!done_) return std::unexpected(std::move(done_.error())); \
  } while (false)

std::expected<LocalizedText, json::ReadError> read_json(const json::Value& v,
                                                        std::type_identity<LocalizedText>) {
  LocalizedText out;
  QEN_FINISH(json::RecordReader(v, "LocalizedText", rules).required("en", out.en).required("nl", out.nl));
  return out;
}

std::expected<MessageLink, json::ReadError> read_json(const json::Value& v, std::type_identity<MessageLink>) {
  LocalizedText label;
  // Empty until the reader fills it. The dereference in the return is valid because QEN_FINISH has
  // already left the function when the required member is missing or wrong.
  std::optional<MessageLinkUrl> url;
  QEN_FINISH(json::RecordReader(v, "MessageLink", rules).required("label", label).required("url", url));
  return MessageLink{std::move(label), std::move(*url)};
}

std::expected<Message, json::ReadError> read_json(const json::Value& v, std::type_identity<Message>) {
  std::optional<MessageId> id;
  std::optional<MessageLink> link;
  std::optional<VersionText> max_app_version;
  std::optional<VersionText> min_app_version;
  std::string severity;
  LocalizedText text;
  // The members stand in alphabetical order, which is also the order in which missing ones are
  // reported: a message with neither "id" nor "text" is refused for "id".
  QEN_FINISH(json::RecordReader(v, "Message", rules)
                 .required("id", id)
                 .optional("link", link)
                 .optional("maxAppVersion", max_app_version)
                 .optional("minAppVersion", min_app_version)
                 .required("severity", severity)
                 .required("text", text));
  // The initialisers are positional. The maximum version comes before the minimum and both have
  // the same type, so swapping them would still compile.
  return Message{std::move(*id),      std::move(link), std::move(max_app_version), std::move(min_app_version),
                 std::move(severity), std::move(text)};
}

std::expected<SourceNotice, json::ReadError> read_json(const json::Value& v,
                                                       std::type_identity<SourceNotice>) {
  SourceNotice out;
  QEN_FINISH(
      json::RecordReader(v, "SourceNotice", rules).required("text", out.text).optional("url", out.url));
  return out;
}

std::expected<TaxonomyZip, json::ReadError> read_json(const json::Value& v, std::type_identity<TaxonomyZip>) {
  std::optional<Sha256Hex> sha256;
  std::uint64_t size = 0;
  std::optional<TaxonomyZipUrl> url;
  QEN_FINISH(json::RecordReader(v, "TaxonomyZip", rules)
                 .required("sha256", sha256)
                 .custom("size", json::Presence::required,
                         [&size](const json::Value& value) -> std::optional<json::ReadError> {
                           // The type is checked before the value: read_u64 refuses what is not a
                           // u64, and then 0 is refused, so 1 is the smallest size that passes.
                           // Returning std::nullopt means that the member was accepted.
                           auto n = json::read_u64(value);
                           if (!n) return std::move(n.error());
                           if (*n == 0) return json::invalid_value(value, "a nonzero u64");
                           size = *n;
                           return std::nullopt;
                         })
                 .required("url", url));
  return TaxonomyZip{std::move(*sha256), size, std::move(*url)};
}

std::expected<TaxonomySet, json::ReadError> read_json(const json::Value& v, std::type_identity<TaxonomySet>) {
  std::vector<std::string> entrypoint_prefixes;
  std::optional<SetId> id;
  std::string name;
  std::optional<SourceNotice> notice;
  std::string owner;
  // Read as ids only. They are not looked up among the sets of the document, so a list can name a
  // set that the manifest does not contain.
  std::vector<SetId> requires_sets;
  std::int64_t year = 0;
  std::vector<TaxonomyZip> zips;
  QEN_FINISH(json::RecordReader(v, "TaxonomySet", rules)
                 .required("entrypointPrefixes", entrypoint_prefixes)
                 .required("id", id)
                 .required("name", name)
                 .optional("notice", notice)
                 .required("owner", owner)
                 .required("requiresSets", requires_sets)
                 .required("year", year)
                 .required("zips", zips));
  // Positional again: name and owner are both strings, with notice between them, and must keep the
  // order of the struct.
  return TaxonomySet{
      std::move(entrypoint_prefixes), std::move(*id), std::move(name), std::move(notice), std::move(owner),
      std::move(requires_sets),       year,           std::move(zips)};
}

std::expected<Egress, json::ReadError> read_json(const json::Value& v, std::type_identity<Egress>) {
  Egress out;
  QEN_FINISH(json::RecordReader(v, "Egress", rules).required("allowlist", out.allowlist));
  return out;
}

std::expected<Features, json::ReadError> read_json(const json::Value& v, std::type_identity<Features>) {
  Features out;
  // An empty object is accepted and leaves the switch unset, which stays distinct from an explicit
  // false.
  QEN_FINISH(json::RecordReader(v, "Features", rules).optional("validation", out.validation));
  return out;
}

std::expected<Telemetry, json::ReadError> read_json(const json::Value& v, std::type_identity<Telemetry>) {
  Telemetry out;
  QEN_FINISH(json::RecordReader(v, "Telemetry", rules).optional("crashReports", out.crash_reports));
  return out;
}

std::expected<Manifest, json::ReadError> read_json(const json::Value& v, std::type_identity<Manifest>) {
  std::optional<bool> draft;
  std::optional<Egress> egress;
  json::UtcTime expires{};
  std::optional<Features> features;
  json::UtcTime issued_at{};
  // The one member read with a default: without "messages" the list stays empty, whereas a
  // document without "taxonomySets" is refused.
  std::vector<Message> messages;
  std::optional<VersionText> min_version;
  SchemaVersion schema_version;
  std::uint64_t sequence = 0;
  std::vector<TaxonomySet> taxonomy_sets;
  std::optional<Telemetry> telemetry;
  // Checks the form of the members, not how they relate: "expires" is not compared with "issuedAt"
  // or with a clock, and "sequence" is stored as read.
  QEN_FINISH(json::RecordReader(v, "Manifest", rules)
                 .optional("draft", draft)
                 .required("egress", egress)
                 .required("expires", expires)
                 .optional("features", features)
                 .required("issuedAt", issued_at)
                 .defaulted("messages", messages)
                 .required("minVersion", min_version)
                 .required("schemaVersion", schema_version)
                 .required("sequence", sequence)
                 .required("taxonomySets", taxonomy_sets)
                 .optional("telemetry", telemetry));
  // Follows the declaration order of Manifest. The two times have the same type, so the compiler
  // would not notice if expires and issued_at changed places.
  return Manifest{draft,
                  std::move(*egress),
                  expires,
                  std::move(features),
                  issued_at,
                  std::move(messages),
                  std::move(*min_version),
                  schema_version,
                  sequence,
                  std::move(taxonomy_sets),
                  std::move(telemetry)};
}

#undef QEN_FINISH

std::expected<Manifest, json::ReadError> deserialize_manifest(std::string_view bytes) {
  // Parsing comes first, so a syntax error near the end of the text is reported even when an
  // earlier member is wrong or missing.
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_json(*v, std::type_identity<Manifest>{});
}

}  // namespace qen::contracts
