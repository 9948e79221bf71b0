/*
 * Decides which manifest messages the running version shows and converts those to their UI form.
 * message_feed passes each message to message_for_ui, which tests severity, version bounds and
 * link in turn and gives up at the first test that fails. The version parser behind the bounds is
 * strict, so a malformed bound hides its message instead of being ignored. Nothing is kept between
 * calls.
 */
#include "core/manifest/messages.h"

#include <charconv>

#include "contracts/core/build_info.h"

namespace qen::manifest {

// Writes the numbers, not the text they were parsed from: "01.2.3" parses and comes back as
// "1.2.3".
std::string AppVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string AppVersion::debug() const {
  return "AppVersion { major: " + std::to_string(major) + ", minor: " + std::to_string(minor) +
         ", patch: " + std::to_string(patch) + " }";
}

std::expected<AppVersion, VersionParseError> app_version_from_str(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::unexpected(VersionParseError{});
    const std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (part.empty()) return std::unexpected(VersionParseError{});
    for (char c : part) {
      if (c < '0' || c > '9') return std::unexpected(VersionParseError{});
    }
    // The part is non-empty and all digits by now, so what remains to catch is overflow:
    // 18446744073709551615 is accepted, one more is refused.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::unexpected(VersionParseError{});
    start = dot + 1;
  }
  return AppVersion{parts[0], parts[1], parts[2]};
}

std::string_view to_string(MessageSeverity severity) {
  return severity == MessageSeverity::Warning ? "warning" : "info";
}

namespace {

bool within_bound(const std::optional<contracts::VersionText>& bound, const AppVersion& running, bool lower) {
  if (!bound) return true;
  auto v = app_version_from_str(bound->view());
  if (!v) return false;
  // Versions compare as numbers, major first, so 1.10.0 lies above a lower bound of 1.9.0 although
  // its text sorts before it.
  return lower ? running >= *v : running <= *v;
}

bool first_party_link(const url::Url& link, std::string_view domain) {
  if (!link.has_host() || link.host_kind() != url::HostKind::Domain) return false;
  const std::string& host = link.hostname();
  // The dot test keeps out names that merely end in the same letters. For the domain
  // "example.com", "a.example.com" has a dot at index 13 - 11 - 1 = 1 and passes, while
  // "notexample.com" has a "t" at index 2 and fails. The size comparison must come first, or that
  // index would wrap below zero.
  const bool on_domain = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                            host[host.size() - domain.size() - 1] == '.');
  return on_domain && link.scheme() == "https" && !link.has_credentials();
}

}  // namespace

std::optional<UiMessage> message_for_ui(const AppVersion& running, const contracts::Message& message,
                                        std::string_view first_party_domain) {
  MessageSeverity severity;
  if (message.severity == "warning") {
    severity = MessageSeverity::Warning;
  } else if (message.severity == "info") {
    severity = MessageSeverity::Info;
  } else {
    return std::nullopt;
  }
  if (!within_bound(message.min_app_version, running, true)) return std::nullopt;
  if (!within_bound(message.max_app_version, running, false)) return std::nullopt;

  std::optional<UiMessageLink> link;
  if (message.link) {
    auto url = url::parse(message.link->url.view());
    if (!url || !first_party_link(*url, first_party_domain)) return std::nullopt;
    link = UiMessageLink{std::move(*url), message.link->label};
  }
  return UiMessage{message.id.str(), message.text, std::move(link), severity};
}

std::optional<UiMessage> message_for_ui(const AppVersion& running, const contracts::Message& message) {
  return message_for_ui(running, message, build_info::kFirstPartyDomain);
}

std::vector<UiMessage> message_feed(const contracts::Manifest& manifest, const AppVersion& running,
                                    std::string_view first_party_domain) {
  std::vector<UiMessage> feed;
  for (const auto& m : manifest.messages) {
    if (auto ui = message_for_ui(running, m, first_party_domain)) feed.push_back(std::move(*ui));
  }
  return feed;
}

}  // namespace qen::manifest
