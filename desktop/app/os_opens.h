#pragma once
// Files handed over by the operating system: the command line at start and the arguments of second
// launches. Both become open requests, which wait in `OsOpens` until the main page reports ready.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace qen::desktop {

// Every argument after the program path, joined onto `working_directory` (an absolute argument stands
// alone), kept when it names an existing regular file now; in argument order, duplicates kept. What is
// not such a file is dropped without a message.
std::vector<std::filesystem::path> os_open_paths(const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& working_directory);

// The files named on this process's own command line, against its working directory (an empty one when
// it cannot be read, so relative arguments stay as they are).
std::vector<std::filesystem::path> collect_cli_opens(const std::vector<std::string>& arguments);

// The one entry point of open requests: they wait while the page is not ready; otherwise each starts a
// job. Before the application state exists they are dropped with "files from the OS arrived before the
// app state".
void on_os_open_files(webview::App& app, std::vector<std::filesystem::path> paths);

// The single-instance facility's callback: the second launch's files against its own working directory,
// then the main window un-minimised, shown and focused.
void on_second_instance(webview::App& app, std::vector<std::string> arguments, std::string working_directory);
void focus_main_window_with_opens(webview::App& app, const std::vector<std::string>& arguments,
                                  const std::string& working_directory);

// The page-load callback: a page load that starts in the web view "main" marks the page as not ready;
// files already waiting stay waiting.
void on_main_page_load(webview::WebView& view, const webview::PageLoad& load);

}  // namespace qen::desktop
