#include "updates/download.h"

#include <unistd.h>

#include "platform/os/files.h"
#include "platform/runtime/runtime.h"
#include "updates/check.h"
#include "updates/pending_task.h"

namespace qen::updates {

namespace fs = std::filesystem;

runtime::Task<std::expected<manifest::AppVersion, UpdateFailure>> download_and_stage_update(
    std::shared_ptr<const UpdateService> service, manifest::AppVersion version) {
  if (!co_await pending_read_abandoned(service, version)) co_return std::unexpected(UpdateFailure::DownloadFailed);

  runtime::SemaphorePermit lock = co_await service->download_lock().acquire();

  // Already staged: nothing to fetch. A load failure is ignored here (the load has cleared what it could
  // not use) and the download goes on.
  auto loaded = co_await pending_load(service);
  if (loaded && *loaded && (*loaded)->version == version) co_return version;

  std::shared_ptr<const UpdateOffer> offer = service->latest_offer();
  if (!offer || offer->version != version) {
    auto fresh = co_await validate_update_offer(service);
    if (!fresh) co_return std::unexpected(failure_class(fresh.error()));
    if (!*fresh || (**fresh)->version != version) co_return std::unexpected(UpdateFailure::DownloadFailed);
    offer = std::move(**fresh);  // for this download only; not stored as the latest offer
  }

  // The directory for the download, emptied of what an earlier, killed download left.
  const fs::path dir = service->pending_dir();
  auto prepare = [dir]() -> bool {
    return os::create_private_dirs(dir).has_value() && clear_download_leftovers(dir).has_value();
  };
  bool prepared = false;
  try {
    prepared = co_await runtime::run_blocking(std::move(prepare));
  } catch (...) {
  }
  co_await runtime::unwind_if_cancelled();
  if (!prepared) co_return std::unexpected(UpdateFailure::DownloadFailed);

  const fs::path downloaded = dir / kPendingDownloadFile;
  auto fetched = co_await updater_download(service->updater_config(), offer->update, downloaded);
  if (!fetched) {
    write_updater_diagnostic(UpdaterStep::Download, fetched.error());
    co_return std::unexpected(failure_class(map_updater_error(UpdaterStep::Download, fetched.error())));
  }

  // The system's own verification, apart from the updater's.
  auto verify = [key = service->key(), downloaded, signature = offer->signature, expected = version.text()] {
    return verify_update_package_file(key, downloaded, signature, expected).has_value();
  };
  std::optional<bool> verified;
  try {
    verified = co_await runtime::run_blocking(std::move(verify));
  } catch (...) {
  }
  co_await runtime::unwind_if_cancelled();
  if (!verified) co_return std::unexpected(UpdateFailure::DownloadFailed);
  if (!*verified) {
    auto discard = [downloaded] { ::unlink(downloaded.c_str()); };
    try {
      co_await runtime::run_blocking(std::move(discard));
    } catch (...) {
    }
    co_return std::unexpected(UpdateFailure::SignatureInvalid);
  }

  // The lock moves into the staging work and is released there when staging returns.
  auto stage = [dir, downloaded, signature = offer->signature, version, held = std::make_shared<runtime::SemaphorePermit>(std::move(lock))] {
    auto staged = stage_pending_update(dir, downloaded, signature, version);
    return staged.has_value();
  };
  bool staged = false;
  try {
    staged = co_await runtime::run_blocking(std::move(stage));
  } catch (...) {
  }
  co_await runtime::unwind_if_cancelled();
  if (!staged) co_return std::unexpected(UpdateFailure::DownloadFailed);
  co_return version;
}

}  // namespace qen::updates
