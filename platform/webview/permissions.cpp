/*
 * Decides whether a page may call a command. allow and allow_all fill a table from command name to
 * grants; permits finds the exact name there and looks for one grant that fits both the page's
 * origin and a label. Labels and remote URLs are compared through glob_match.
 */
#include "platform/webview/permissions.h"

#include <algorithm>

namespace qen::webview {

Permissions& Permissions::allow(std::string command, Grant grant) {
  // Grants for one command add up, and a single fitting one is enough.
  grants_[std::move(command)].push_back(std::move(grant));
  return *this;
}

Permissions& Permissions::allow_all(const std::vector<std::string>& commands, const Grant& grant) {
  for (const auto& c : commands) allow(c, grant);
  return *this;
}

Grant local_webviews(std::vector<std::string> patterns) {
  Grant g;
  g.webviews = std::move(patterns);
  return g;
}

Grant local_windows(std::vector<std::string> patterns) {
  Grant g;
  g.windows = std::move(patterns);
  return g;
}

Grant remote_webviews(std::vector<std::string> urls, std::vector<std::string> patterns) {
  Grant g;
  g.context = ExecutionContext::Remote;
  g.remote_urls = std::move(urls);
  g.webviews = std::move(patterns);
  return g;
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_match(p, text); });
}

// A remote grant never admits a local page, even if its URL pattern would match.
bool context_matches(const Grant& g, const CallSite& site) {
  if (g.context == ExecutionContext::Local) return site.local_page;
  return !site.local_page && any_match(g.remote_urls, site.page_url);
}

}  // namespace

bool Permissions::permits(std::string_view command, const CallSite& site) const {
  const auto it = grants_.find(command);
  if (it == grants_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) {
    // The window test is skipped for an empty label, which the pattern "*" would otherwise match.
    return context_matches(g, site) &&
           (any_match(g.webviews, site.webview_label) ||
            (!site.window_label.empty() && any_match(g.windows, site.window_label)));
  });
}

std::string acl_refusal(std::string_view command) {
  std::string s = "Command ";
  s += command;
  s += " not allowed by ACL";
  return s;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point for the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching resumes behind it.
      // With "a*c" on "abcc", mark moves from 1 to 2 and then to 3, where the final "c" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing stars may be left over: "a*" fits "a", but "a?" does not.
  return p == pattern.size();
}

std::string unknown_command_refusal(std::string_view command) {
  std::string s = "command ";
  s += command;
  s += " not found";
  return s;
}

}  // namespace qen::webview
