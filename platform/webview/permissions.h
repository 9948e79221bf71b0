#pragma once
// Which page may call which IPC command. Every call is checked before anything of it runs: the command
// needs a grant whose execution context matches the calling page's origin and whose web-view pattern
// matches the calling web view's label, or whose window pattern matches the label of that view's window.
// A command without a matching grant (also one nobody has heard of) is refused with
// "Command <name> not allowed by ACL".
//
// Patterns are globs: "*" matches any run of characters, "?" one character, everything else itself.
// A page is local when it is served by one of the application's own URI schemes; a remote grant names
// glob patterns over the page's whole URL.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qen::webview {

enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> remote_urls;  // Remote only
  std::vector<std::string> webviews;     // patterns over the calling web view's label
  std::vector<std::string> windows;      // patterns over the label of its window
};

// A local grant to web views whose label matches one of `patterns`.
Grant local_webviews(std::vector<std::string> patterns);
// A local grant to the web views of windows whose label matches one of `patterns`.
Grant local_windows(std::vector<std::string> patterns);
// A remote grant to pages whose URL matches one of `urls`, in web views matching one of `patterns`.
Grant remote_webviews(std::vector<std::string> urls, std::vector<std::string> patterns);

// What the check knows of a call.
struct CallSite {
  std::string_view webview_label;
  std::string_view window_label;
  std::string_view page_url;
  bool local_page = false;
};

class Permissions {
 public:
  Permissions& allow(std::string command, Grant grant);
  // Every listed command with the same grant.
  Permissions& allow_all(const std::vector<std::string>& commands, const Grant& grant);
  bool permits(std::string_view command, const CallSite& site) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// "Command " + name + " not allowed by ACL".
std::string acl_refusal(std::string_view command);
// The answer to a call naming neither a registered command nor one of the layer's own: "command " +
// name + " not found". Given before the permission check, so a name that differs from a command only
// in letter case or by a blank reads as unknown rather than as refused.
std::string unknown_command_refusal(std::string_view command);

// Glob match of a whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qen::webview
