#pragma once
// The messages feed: which of the manifest's messages this installation shows, and in what form; and the
// application version that their bounds (and the updater) compare.
//
// A message is shown when its severity is exactly "info" or "warning", the running version lies within
// its optional inclusive bounds (each of which must parse), and its optional link is an https address
// without user information on the first-party domain or a subdomain of it. Anything else leaves the whole
// message out, silently. Pure.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/records/manifest.h"
#include "url/url.h"

namespace qen::manifest {

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
  // "1.2.3".
  std::string text() const;
  // "AppVersion { major: 1, minor: 2, patch: 3 }".
  std::string debug() const;
};

// The version parse failure; it carries no detail.
struct VersionParseError {
  friend bool operator==(const VersionParseError&, const VersionParseError&) = default;
};

// Exactly three dot-separated runs of ASCII digits, each fitting 64 bits (leading zeros accepted).
std::expected<AppVersion, VersionParseError> app_version_from_str(std::string_view text);

enum class MessageSeverity : std::uint8_t { Info, Warning };
// "info", "warning".
std::string_view to_string(MessageSeverity severity);

struct UiMessageLink {
  url::Url url;  // stays inside the system; the page asks for it to be opened by message id
  contracts::LocalizedText label;
};

struct UiMessage {
  std::string id;
  contracts::LocalizedText text;
  std::optional<UiMessageLink> link;
  MessageSeverity severity = MessageSeverity::Info;
};

// The message as the feed shows it to `running`, or nothing. `first_party_domain` is the compiled-in
// domain unless a caller names another.
std::optional<UiMessage> message_for_ui(const AppVersion& running, const contracts::Message& message,
                                        std::string_view first_party_domain);
std::optional<UiMessage> message_for_ui(const AppVersion& running, const contracts::Message& message);

// The feed of a manifest: `message_for_ui` over its messages, in document order.
std::vector<UiMessage> message_feed(const contracts::Manifest& manifest, const AppVersion& running,
                                    std::string_view first_party_domain);

}  // namespace qen::manifest
