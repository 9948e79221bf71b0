/*
 * Decides at setup whether updates are possible and, if so, builds the object that the update
 * operations share. setup_updater tests its conditions in order and returns null at the first that
 * fails, so a service it returns has an origin, a decoded key, a feed address and an install
 * layout. The latest offer can still be replaced afterwards, through a const method because
 * holders share the service as const.
 */
#include "updates/service.h"

#include "updates/check.h"
#include "updates/update_error.h"

namespace qen::updates {

UpdateService::UpdateService(fetcher::FirstPartyOrigin origin, url::Url feed_url, fetcher::Fetcher fetcher,
                             std::filesystem::path pending_dir, UpdaterKey key, bool require_signed_version,
                             manifest::AppVersion running, InstallLayout layout, UpdateLimits limits)
    : origin_(std::move(origin)),
      feed_url_(std::move(feed_url)),
      fetcher_(std::move(fetcher)),
      pending_dir_(std::move(pending_dir)),
      key_(std::move(key)),
      require_signed_version_(require_signed_version),
      running_(running),
      layout_(std::move(layout)),
      limits_(limits) {}

UpdaterConfig UpdateService::updater_config() const {
  return UpdaterConfig{fetcher_, origin_, feed_url_, key_, require_signed_version_, running_, limits_.updater};
}

// Hands out a shared owner, so an offer a caller holds stays alive after set_latest_offer replaces
// it. Null until an offer is set.
std::shared_ptr<const UpdateOffer> UpdateService::latest_offer() const {
  std::lock_guard lock(offer_mutex_);
  return latest_offer_;
}

void UpdateService::set_latest_offer(std::shared_ptr<const UpdateOffer> offer) const {
  // Declared before the inner block so that it outlives the lock. If it holds the last reference,
  // the offer is destroyed here without making readers wait on the mutex.
  std::shared_ptr<const UpdateOffer> previous;
  {
    std::lock_guard lock(offer_mutex_);
    previous = std::exchange(latest_offer_, std::move(offer));
  }
  // The previous offer is released outside the lock.
}

std::filesystem::path updates_dir(const std::filesystem::path& roaming_root) { return roaming_root / "updates"; }

std::shared_ptr<UpdateService> setup_updater(const UpdaterSetup& setup) {
  if (!setup.release_origin) return nullptr;
  const UpdaterSettings settings = read_updater_settings(setup.facility_settings_json);
  // An absent key and one that does not decode both end as nullopt, so one test below covers the
  // two.
  std::optional<UpdaterKey> key = settings.pubkey ? decode_updater_key(*settings.pubkey) : std::nullopt;
  if (!key) {
    write_diagnostic("the updater key is missing or malformed; updates are off");
    return nullptr;
  }
  auto feed = fetcher::first_party_url(*setup.release_origin, kUpdateFeedPath);
  if (!feed) {
    write_diagnostic("the update feed is not on the origin; updates are off: " + feed.error().message());
    return nullptr;
  }
  if (!setup.layout) {
    write_diagnostic("the program does not run from its installed layout; updates are off");
    return nullptr;
  }
  return std::make_shared<UpdateService>(*setup.release_origin, std::move(*feed), setup.fetcher,
                                         updates_dir(setup.roaming_root) / "pending", std::move(*key),
                                         settings.require_signed_version, setup.running_version, *setup.layout,
                                         setup.limits);
}

}  // namespace qen::updates
