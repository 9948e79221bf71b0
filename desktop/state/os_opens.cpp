/*
 * Hands over each path from the system at most once: returned right away when the page is ready,
 * else parked until mark_ui_ready takes it.
 */
#include "desktop/state/os_opens.h"

#include <iterator>
#include <utility>

namespace qen::desktop {

std::vector<std::filesystem::path> queue_os_opens(OsOpens& opens, std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(opens.mutex);
  if (opens.ui_ready) return paths;
  opens.pending.insert(opens.pending.end(), std::make_move_iterator(paths.begin()),
                       std::make_move_iterator(paths.end()));
  return {};
}

std::vector<std::filesystem::path> mark_ui_ready(OsOpens& opens) {
  std::lock_guard lock(opens.mutex);
  // Flag and list change under one lock, so no path can slip in between and stay parked.
  opens.ui_ready = true;
  return std::exchange(opens.pending, {});
}

void mark_ui_not_ready(OsOpens& opens) {
  std::lock_guard lock(opens.mutex);
  opens.ui_ready = false;
}

}  // namespace qen::desktop
