#pragma once
// The managed values that `run` registers before the event loop starts, besides `OsOpens`
// (os_opens.h) and the application state. Each is one per application and reached by the commands that
// name it.

#include <mutex>
#include <set>
#include <string>

namespace qen::desktop {

// The crash reports being sent (their 32-digit ids); the mutex is held for one set operation only.
struct Sending {
  std::mutex mutex;
  std::set<std::string> ids;
};

// Guards no data: placing, detaching and closing viewer web views hold it from their first to their last
// step, so at most one of them changes viewer views or windows at a time.
struct ViewerWindows {
  std::mutex mutex;
};

// The confirmation of outside links: whether a confirmation dialog is open and whether the quiet period
// after one is running.
struct ExternalLinks {
  std::mutex mutex;
  bool dialog_open = false;
  bool quiet_period = false;
};

// The commands' "updates" argument: managed by the setup hook once it has decided whether updates are
// on. When there is an update service this carries its shared handle (none while updates are off); the
// service is not part of this build yet, so the value carries nothing.
struct ManagedUpdates {};

}  // namespace qen::desktop
