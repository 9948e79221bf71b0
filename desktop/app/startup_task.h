#pragma once
// The slow start-up work, in the background once the window is up: removing cached viewers not opened
// for 30 days, fetching the current manifest from the release origin and putting it in force, telling
// the page that the messages may have changed, and tidying the crash reports. Each step starts after the
// previous one ended, failures included; every failure is one line on standard error.

#include <memory>

#include "desktop/state/app_state.h"
#include "platform/runtime/task.h"
#include "platform/webview/webview.h"

namespace qen::desktop {

runtime::Task<void> startup_task(webview::App app, std::shared_ptr<AppState> state);

// Runs on the blocking pool: the viewer-cache prune with the open entries locked, 30 days, now.
std::expected<std::uint64_t, viewer_cache::ViewerCacheError> prune_unused_viewers_task(
    const std::shared_ptr<AppState>& state);

}  // namespace qen::desktop
