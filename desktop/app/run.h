#pragma once
// The program's entry and `run`: registrations with the web-view framework, the application context
// made on a thread of its own, the event loop. `run` takes its outside parts through one options record,
// so that end-to-end tests run this very program against loopback servers; the product passes the
// compiled-in values.
//
//   int main(int argc, char** argv) { return qen::desktop::main_entry(argc, argv); }

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "egress/resolver.h"
#include "platform/webview/permissions.h"
#include "ui/context/app_context.h"

namespace qen::desktop {

struct RunOptions {
  std::vector<std::string> arguments;  // the program path first
  // The first-party client's name resolution (tests: loopback names let through); none: the product's.
  std::optional<egress::Resolver> resolver;
  // Certificate authorities to trust instead of the system's (tests: their own CA).
  std::optional<std::filesystem::path> ca_file;
  // The release origin's text instead of the compiled-in one ("" for none).
  std::optional<std::string> release_origin;
  // The resource directory instead of the executable's directory.
  std::optional<std::filesystem::path> resource_dir;
  // Lets WebKitWebDriver drive the main web view. Off in the product.
  bool automation = false;
};

// Registers, makes the context, runs the event loop; returns the exit code (0 once the main window is
// gone, 101 when the context could not be made, 1 when start-up failed).
int run(RunOptions options);

// The layer's permission check from the context's grants: every grant is local and names the web view
// "main", so no other web view (the viewers, also those lying over the main window) may call anything.
webview::Permissions command_permissions(const app_context::AppContext& context);

// The product: the process's arguments and the compiled-in values.
int main_entry(int argc, char** argv);

}  // namespace qen::desktop
