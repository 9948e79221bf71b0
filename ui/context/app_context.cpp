/*
 * Puts the application context together from built-in constants, the caller's asset table, a
 * parsed version and the resolved grants. The shorter overload passes kAppVersion to the longer
 * one, which checks the version before the permissions and returns at the first failure, so a
 * caller gets a complete context or an error.
 */
#include "ui/context/app_context.h"

#include <charconv>

namespace qen::app_context {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view run = i < 2 ? text.substr(0, dot) : text;
    if ((i < 2 && dot == std::string_view::npos) || run.empty()) return std::nullopt;
    // A lone "0" is accepted, but "01" is not.
    if (run.size() > 1 && run.front() == '0') return std::nullopt;
    for (const char c : run)
      if (c < '0' || c > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), parts[i]);
    // The run holds only digits by now, so this catches numbers too large for 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string_view to_string(ContextError e) {
  switch (e) {
    case ContextError::Version:
      return "the package version is not a semantic version";
    case ContextError::Permissions:
      return "the command permissions do not resolve";
  }
  // Reached only by a number cast to the enumeration that matches no case.
  return "the application context could not be made";
}

std::string_view debug_name(ContextError e) {
  switch (e) {
    case ContextError::Version:
      return "Version";
    case ContextError::Permissions:
      return "Permissions";
  }
  return "Unknown";
}

std::expected<AppContext, ContextError> generate_context(AssetTable assets) {
  return generate_context(assets, kAppVersion);
}

std::expected<AppContext, ContextError> generate_context(AssetTable assets, std::string_view version_text) {
  AppContext c;
  c.identity = Identity{std::string(kProductName), std::string(kExecutableName), std::string(kIdentifier)};
  c.main_page_policy = std::string(kMainPagePolicy);
  c.updater = UpdaterSettings{std::nullopt, true};
  c.assets = assets;
  const auto version = parse_semantic_version(version_text);
  if (!version) return std::unexpected(ContextError::Version);
  c.package = PackageInfo{std::string(kProductName),      *version, std::string(version_text),
                          std::string(kProductName),      std::string(kPackageIdentifier),
                          std::string(kPackageAuthors)};
  auto grants = resolve_capability(main_capability());
  if (!grants) return std::unexpected(ContextError::Permissions);
  c.grants = std::move(*grants);
  return c;
}

}  // namespace qen::app_context
