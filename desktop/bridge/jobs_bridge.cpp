/*
 * Answers each call with an internal error and uses none of its arguments, so no job is queued and
 * no event is sent.
 */
#include "desktop/bridge/jobs_bridge.h"

namespace qen::desktop {

std::expected<contracts::UuidString, contracts::ErrorInfo> start_job(const std::shared_ptr<AppState>&,
                                                                     const webview::App&,
                                                                     const std::filesystem::path&) {
  return std::unexpected(contracts::ErrorInfo{contracts::ErrorCode::InternalError, {}, std::nullopt});
}

}  // namespace qen::desktop
