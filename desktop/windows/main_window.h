#pragma once
// The main window: the window "main" with the web view "main" on the embedded interface, and the rule
// that ends the program with it.

#include <string>

#include "platform/webview/webview.h"

namespace qen::desktop {

struct MainWindowOptions {
  std::string title;       // the product name
  bool automation = false; // the web view is the one WebKitWebDriver drives (tests only)
};

// Window "main", titled with the product name, 1200 x 800 and at least 720 x 560, whose content is the
// web view "main" on the main page of the embedded interface: with the IPC bridge, file drops, the fixed
// Linux user agent, and as the automation target when automation is on. `on_main_window_event` is
// attached to the window. Event-loop thread.
webview::Result<> create_main_window(webview::App& app, const MainWindowOptions& options);

// The main window's events: its destruction ends the application with exit code 0 (viewer windows and
// generator processes end with it); everything else, the close request included, is left alone.
void on_main_window_event(webview::Window& window, webview::WindowEvent event);

}  // namespace qen::desktop
