/*
 * Lets coroutines work with the staged-update directory without blocking. An operation captures
 * the paths, key or version it needs by value, hands the closure to run_store, and folds the two
 * layers of the answer, whether the job came back and what the store reported, into one result.
 * Loading, counting, abandoning and clearing report lost work as an UpdateError, while the two
 * version reads collapse it into no version or false.
 */
#include "updates/pending_task.h"

#include <string>

#include "platform/runtime/runtime.h"

namespace qen::updates {

namespace {

class PendingTaskCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "pending-update task"; }
  std::string message(int) const override { return "the pending update task stopped"; }
};

// Runs `work` on the blocking pool; lost work gives nothing. Cancellation of the caller propagates.
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F>>> run_store(F work) {
  try {
    co_return co_await runtime::run_blocking(std::move(work));
  } catch (...) {
  }
  // A catch handler may not contain co_await, so the handler stays empty and the cancellation
  // check follows it. Without the check, a cancelled caller would go on with nullopt as if its
  // work had merely been lost.
  co_await runtime::unwind_if_cancelled();
  co_return std::nullopt;
}

// The optional is empty when the job was lost; the expected inside it carries the store's own
// error. Both become PendingStore and differ only in the error code.
template <class T>
std::expected<T, UpdateError> store_result(std::optional<std::expected<T, std::error_code>> got) {
  if (!got) return std::unexpected(UpdateError::pending_store(pending_task_stopped()));
  if (!*got) return std::unexpected(UpdateError::pending_store(got->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**got);
  }
}

}  // namespace

std::error_code pending_task_stopped() {
  // Error categories compare by address, so this single instance is what makes two such codes
  // equal. The value is 1 because 0 would read as success.
  static const PendingTaskCategory category;
  return std::error_code(1, category);
}

runtime::Task<std::expected<std::optional<StagedUpdate>, UpdateError>> pending_load(Service service) {
  auto work = [dir = service->pending_dir(), running = service->running_version(), key = service->key()] {
    return load_pending_update(dir, running, key);
  };
  auto got = co_await run_store(std::move(work));
  if (!got) co_return std::unexpected(UpdateError::pending_store(pending_task_stopped()));
  co_return std::move(*got);
}

runtime::Task<std::optional<manifest::AppVersion>> pending_read_version(Service service) {
  auto work = [dir = service->pending_dir()] { return read_pending_version(dir); };
  auto got = co_await run_store(std::move(work));
  // The layers are peeled from the outside in, which keeps each dereference valid: lost job, read
  // error, nothing staged, version not newer. With 1.4.0 running, a staged 1.4.0 gives nothing and
  // 1.5.0 is returned.
  if (!got || !*got || !**got || ***got <= service->running_version()) co_return std::nullopt;
  co_return ***got;
}

runtime::Task<std::expected<std::uint32_t, UpdateError>> pending_read_attempts(Service service) {
  auto work = [dir = service->pending_dir()] { return read_attempts(dir); };
  co_return store_result(co_await run_store(std::move(work)));
}

runtime::Task<std::expected<std::uint32_t, UpdateError>> pending_record_attempt(Service service) {
  auto work = [dir = service->pending_dir()] { return record_install_attempt(dir); };
  co_return store_result(co_await run_store(std::move(work)));
}

runtime::Task<std::expected<void, UpdateError>> pending_abandon(Service service, manifest::AppVersion version) {
  auto work = [dir = service->pending_dir(), version] { return mark_update_abandoned(dir, version); };
  co_return store_result(co_await run_store(std::move(work)));
}

runtime::Task<std::expected<void, UpdateError>> pending_clear(Service service) {
  auto work = [dir = service->pending_dir()] { return clear_pending_update(dir); };
  co_return store_result(co_await run_store(std::move(work)));
}

runtime::Task<bool> pending_read_abandoned(Service service, manifest::AppVersion offered) {
  if (!(offered > service->running_version())) co_return false;
  auto work = [dir = service->pending_dir()] { return read_abandoned_version(dir); };
  auto got = co_await run_store(std::move(work));
  if (!got || !*got) co_return false;
  if (!**got) co_return true;
  // With 1.4.0 running and 1.5.0 abandoned, an offer of 1.5.0 gives false and 1.6.0 gives true.
  co_return offered > ***got;
}

}  // namespace qen::updates
