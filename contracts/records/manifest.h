#pragma once

// The manifest document: the signed JSON by which the release origin steers every installed copy
// (taxonomy catalogue, trusted hosts, messages, minimum version, crash-report switch).
//
// `deserialize_manifest` reads one document. Members are read in document order; a key a record does not
// know is skipped with its value (so newer documents still load), a known key that occurs twice refuses
// the document, the first value that fails refuses it at once, and after each object the first missing
// required key (alphabetical order) refuses it. Date-times need an explicit offset and are held in UTC.
// The error's `message()` carries the position in the document.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/core/patterns.h"
#include "contracts/core/schema_version.h"
#include "contracts/json/reader.h"
#include "contracts/json/rfc3339.h"

namespace qen::contracts {

struct LocalizedText {
  std::string en{};
  std::string nl{};
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

struct MessageLink {
  LocalizedText label{};
  MessageLinkUrl url;
  friend bool operator==(const MessageLink&, const MessageLink&) = default;
};

struct Message {
  MessageId id;
  std::optional<MessageLink> link{};
  std::optional<VersionText> max_app_version{};
  std::optional<VersionText> min_app_version{};
  std::string severity{};  // any text; the message feed shows "info" and "warning"
  LocalizedText text{};
  friend bool operator==(const Message&, const Message&) = default;
};

struct SourceNotice {
  std::string text{};
  std::optional<SourceNoticeUrl> url{};
  friend bool operator==(const SourceNotice&, const SourceNotice&) = default;
};

struct TaxonomyZip {
  Sha256Hex sha256;
  std::uint64_t size = 1;  // at least 1
  TaxonomyZipUrl url;
  friend bool operator==(const TaxonomyZip&, const TaxonomyZip&) = default;
};

struct TaxonomySet {
  std::vector<std::string> entrypoint_prefixes{};
  SetId id;
  std::string name{};
  std::optional<SourceNotice> notice{};
  std::string owner{};
  std::vector<SetId> requires_sets{};
  std::int64_t year = 0;
  std::vector<TaxonomyZip> zips{};
  friend bool operator==(const TaxonomySet&, const TaxonomySet&) = default;
};

struct Egress {
  std::vector<AllowlistHost> allowlist{};
  friend bool operator==(const Egress&, const Egress&) = default;
};

struct Features {
  std::optional<bool> validation{};
  friend bool operator==(const Features&, const Features&) = default;
};

struct Telemetry {
  std::optional<bool> crash_reports{};  // none counts as on
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

struct Manifest {
  std::optional<bool> draft{};
  Egress egress{};
  json::UtcTime expires{};
  std::optional<Features> features{};
  json::UtcTime issued_at{};
  std::vector<Message> messages{};  // absent in the document: empty
  VersionText min_version;
  SchemaVersion schema_version{};
  std::uint64_t sequence = 0;
  std::vector<TaxonomySet> taxonomy_sets{};
  std::optional<Telemetry> telemetry{};
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads one manifest document (JSON text, only JSON white space after the value).
std::expected<Manifest, json::ReadError> deserialize_manifest(std::string_view bytes);

}  // namespace qen::contracts
