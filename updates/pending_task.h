#pragma once
// The asynchronous face of the pending-update store: one operation per store operation, each of which
// copies what it needs out of the service, runs the store operation on the blocking pool and awaits it.
// Work that is lost (it threw, or the pool dropped it) becomes an I/O error with the text "the pending
// update task stopped", which the operations turn into their failure value. A caller that is cancelled
// unwinds as cancelled; its blocking job still finishes its file operation and the result is discarded.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "core/manifest/messages.h"
#include "platform/runtime/task.h"
#include "updates/pending_store.h"
#include "updates/service.h"
#include "updates/update_error.h"

namespace qen::updates {

// The error of lost blocking work: "the pending update task stopped".
std::error_code pending_task_stopped();

using Service = std::shared_ptr<const UpdateService>;

runtime::Task<std::expected<std::optional<StagedUpdate>, UpdateError>> pending_load(Service service);
// The staged version only when it is newer than the running one; none on every failure.
runtime::Task<std::optional<manifest::AppVersion>> pending_read_version(Service service);
runtime::Task<std::expected<std::uint32_t, UpdateError>> pending_read_attempts(Service service);
runtime::Task<std::expected<std::uint32_t, UpdateError>> pending_record_attempt(Service service);
runtime::Task<std::expected<void, UpdateError>> pending_abandon(Service service, manifest::AppVersion version);
runtime::Task<std::expected<void, UpdateError>> pending_clear(Service service);
// The abandoned-version rule: true only when `offered` is newer than the running version and than the
// abandoned version, if one is recorded; false on a read failure. No file work when `offered` is not newer
// than the running version.
runtime::Task<bool> pending_read_abandoned(Service service, manifest::AppVersion offered);

}  // namespace qen::updates
