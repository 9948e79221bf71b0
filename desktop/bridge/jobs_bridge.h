#pragma once
// The jobs bridge's entry for starting an open-report job: what `open_report` and the files from the
// operating system call. The job registry, the job-change forwarding and the job's end live with it.

#include <expected>
#include <filesystem>
#include <memory>

#include "contracts/core/error_code.h"
#include "contracts/core/patterns.h"
#include "desktop/state/app_state.h"
#include "platform/webview/webview.h"

namespace qen::desktop {

// Registers and queues one open-report job for `path` (announcing it with "job-started") and returns its
// id, or the `ErrorInfo` it failed with. The jobs bridge is not part of this build yet: every start fails
// with INTERNAL_ERROR.
std::expected<contracts::UuidString, contracts::ErrorInfo> start_job(const std::shared_ptr<AppState>& state,
                                                                     const webview::App& app,
                                                                     const std::filesystem::path& path);

}  // namespace qen::desktop
