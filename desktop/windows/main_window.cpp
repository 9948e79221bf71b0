/*
 * Creates the window first and its web view second, since the view is set as content on the
 * finished window; the first step that fails returns its error and ends the work.
 */
#include "desktop/windows/main_window.h"

#include "ui/context/app_context.h"
#include "ui/context/main_page.h"

namespace qen::desktop {

webview::Result<> create_main_window(webview::App& app, const MainWindowOptions& options) {
  webview::WindowOptions w;
  w.label = "main";
  w.title = options.title;
  w.inner_size = {1200, 800};
  w.min_inner_size = webview::Size{720, 560};
  // The handler is passed in with the creation, so the window never exists without the rule that
  // ends the program.
  auto window = app.create_window(std::move(w), on_main_window_event);
  if (!window) return std::unexpected(window.error());

  webview::WebViewOptions v;
  v.label = "main";
  v.url = std::string(app_context::kMainPageUrl);
  v.ipc_bridge = true;
  v.file_drops = true;
  v.automation_target = options.automation;
  v.user_agent = std::string(app_context::kMainViewUserAgent);
  // The content view fills the window and follows its size.
  auto view = window->set_content(std::move(v));
  if (!view) return std::unexpected(view.error());
  return {};
}

void on_main_window_event(webview::Window& window, webview::WindowEvent event) {
  // Acts on the destruction itself, when the window can no longer be kept open.
  if (event == webview::WindowEvent::Destroyed) window.app().exit(0);
}

}  // namespace qen::desktop
