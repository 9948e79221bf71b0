/*
 * Turns command-line arguments into paths of existing files and passes them on as open requests.
 * Arguments of this process and of a second launch go through the same filter, and
 * on_os_open_files then starts what the OsOpens queue releases. A new load of the main page makes
 * later requests wait again.
 */
#include "desktop/app/os_opens.h"

#include <iostream>
#include <system_error>

#include "desktop/commands/jobs.h"
#include "desktop/state/app_state.h"
#include "desktop/state/os_opens.h"

namespace qen::desktop {

namespace fs = std::filesystem;

std::vector<fs::path> os_open_paths(const std::vector<std::string>& arguments, const fs::path& working_directory) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // With the working directory /home/a, "r.zip" gives /home/a/r.zip; an option such as "--x" is
    // also tried as a file name.
    const fs::path joined = working_directory / arguments[i];
    std::error_code ec;
    if (fs::is_regular_file(joined, ec) && !ec) out.push_back(joined);
  }
  return out;
}

std::vector<fs::path> collect_cli_opens(const std::vector<std::string>& arguments) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  return os_open_paths(arguments, cwd);
}

void on_os_open_files(webview::App& app, std::vector<fs::path> paths) {
  const auto opens = app.state<OsOpens>();
  if (!opens) return;
  // The paths enter the queue first, so a missing AppState matters only when some are released to
  // start now.
  auto now = queue_os_opens(*opens, std::move(paths));
  if (now.empty()) return;
  const auto state = app.state<AppState>();
  if (!state) {
    std::cerr << "files from the OS arrived before the app state\n";
    return;
  }
  handle_os_open_request(state, app, now);
}

void on_second_instance(webview::App& app, std::vector<std::string> arguments, std::string working_directory) {
  focus_main_window_with_opens(app, arguments, working_directory);
}

void focus_main_window_with_opens(webview::App& app, const std::vector<std::string>& arguments,
                                  const std::string& working_directory) {
  // Done before the window lookup, so the files are handed over even when the window is missing or
  // cannot be raised.
  on_os_open_files(app, os_open_paths(arguments, working_directory));
  auto window = app.window("main");
  if (!window) return;
  // The order matters, as a window must be visible before it can take the focus; the first failure
  // ends the sequence.
  for (auto step : {&webview::Window::unminimize, &webview::Window::show, &webview::Window::set_focus}) {
    if (auto done = ((*window).*step)(); !done) {
      std::cerr << "could not bring the main window to the front: " << done.error().text() << "\n";
      return;
    }
  }
}

void on_main_page_load(webview::WebView& view, const webview::PageLoad& load) {
  if (view.label() != "main" || load.stage != webview::LoadStage::Started) return;
  if (const auto opens = view.app().state<OsOpens>()) mark_ui_not_ready(*opens);
}

}  // namespace qen::desktop
