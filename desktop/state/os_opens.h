#pragma once
// Report files handed over by the operating system (the command line, second launches), kept until the
// main page says it is ready to follow jobs. Managed state of the application, registered before the
// event loop starts.
//
// Invariant: while `ui_ready` is true, `pending` is empty (files are passed on at once then, and the page's
// `ui_ready` takes the whole list when it sets the flag). The mutex is held only for the flag and list
// operations, never while a job starts.

#include <filesystem>
#include <mutex>
#include <vector>

namespace qen::desktop {

struct OsOpens {
  std::mutex mutex;
  std::vector<std::filesystem::path> pending;  // in arrival order
  bool ui_ready = false;
};

// Under the lock: the paths to open now when the page is ready; otherwise they are appended to `pending`
// and nothing is to be opened now.
std::vector<std::filesystem::path> queue_os_opens(OsOpens& opens, std::vector<std::filesystem::path> paths);

// The page's `ui_ready`: under the lock, sets the flag and takes the whole waiting list.
std::vector<std::filesystem::path> mark_ui_ready(OsOpens& opens);

// A new load of the main page starts: the page is not ready again; what waits stays waiting.
void mark_ui_not_ready(OsOpens& opens);

}  // namespace qen::desktop
